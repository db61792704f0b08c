#pragma once

// Serving one stored object as an HTTP response with the headers that keep
// browsers from running stored content: only a fixed list of image, video,
// audio and PDF types is shown inline, a few extensions get their proper
// content type, a Content-Security-Policy forbids active content, and the
// response may be cached for long. Ranges (206, multipart/byteranges, 416),
// conditional requests (304, 412) and HEAD are answered by the router's
// content serving; the content streams through the storage's range
// reader, never loaded whole.

#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::router {
class ResponseWriter;
struct Request;
}  // namespace qs::router

namespace qs::filesystem {
class System;
}

namespace qs::filesystem::serve {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; media-src 'self'; style-src 'unsafe-inline'; sandbox";
inline constexpr std::string_view kCacheControl = "max-age=2592000, stale-while-revalidate=86400";

// Streams the object at `key` to `w` as `name` (the file name in the
// Content-Disposition). The query parameter "download" set to a true
// boolean makes it an attachment. Content-Disposition, Content-Type,
// Content-Security-Policy and Cache-Control are set only where the
// response has no such header yet; an "Etag" header set before is used
// for If-None-Match and If-Range. An error (the reader's: not found, a
// closed storage) is returned with nothing written; once serving began the
// result is success, whatever happens to the connection.
[[nodiscard]] Status Serve(System& fs, router::ResponseWriter& w, const router::Request& r, std::string_view key,
                           std::string_view name);

// Whether a stored content type is shown inline (exact comparison).
[[nodiscard]] bool isInlineContentType(std::string_view contentType);

// The content type that replaces the stored one for the key's extension
// (the text from the last "." after the last "/", compared exactly), or
// "" when the extension has none.
[[nodiscard]] std::string_view extensionContentType(std::string_view key);

// Sets `name` to the single `value` unless the response already has a
// header of that name.
void setHeaderIfMissing(router::ResponseWriter& w, std::string_view name, std::string value);

// `disposition` ("inline" or "attachment") with the file name in both of
// its forms: filename="..." with quotes and backslashes escaped and every
// control or non-ASCII character replaced by "_", and
// filename*=UTF-8''... with the name percent-encoded (control characters
// replaced, invalid UTF-8 as U+FFFD). No name can end the header value or
// add a parameter. An empty name gives the disposition alone.
[[nodiscard]] std::string contentDisposition(std::string_view disposition, std::string_view name);

// The "download" query value read as a boolean: true for "1", "t", "T",
// "TRUE", "true" and "True", false for anything else.
[[nodiscard]] bool isDownloadFlag(std::string_view value);

}  // namespace qs::filesystem::serve
