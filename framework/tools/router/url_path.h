#pragma once

// URL path text as the request multiplexer sees it: lexical cleaning,
// percent-escaping and unescaping. No file system is involved.

#include <optional>
#include <string>
#include <string_view>

namespace qs::router {

// The shortest equivalent of a slash-separated path: repeated slashes,
// "." and ".." elements removed ("." for an empty result; ".." above the
// root of a rooted path dropped).
[[nodiscard]] std::string cleanSlashPath(std::string_view path);

// The canonical request path: rooted, cleaned, and keeping a trailing
// slash the input had ("" becomes "/").
[[nodiscard]] std::string cleanRequestPath(std::string_view path);

// Percent-escapes every byte a path may not hold as it is ("?" among
// them; "/" and the sub-delimiters stay).
[[nodiscard]] std::string escapePath(std::string_view path);

// Decodes %XX escapes ("+" stays "+"); nullopt for a broken escape.
[[nodiscard]] std::optional<std::string> unescapePath(std::string_view path);

// Whether the text is already a valid escaped form of a path.
[[nodiscard]] bool validEncodedPath(std::string_view path);

// A request-target in origin form, its path and query as sent, for a URL
// on another scheme or host: an absolute-form target ("http://h/a?b=1")
// loses its scheme and authority, and a target without a path ("*", the
// "host:port" of CONNECT, "http://h") becomes "/" (with its query, if any).
[[nodiscard]] std::string originFormTarget(std::string_view target);

}  // namespace qs::router
