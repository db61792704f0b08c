#pragma once

// MIME type sniffing from content, with the alias table that type checks
// compare against and the usual file extension of a type.

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::filesystem {

// How many leading bytes the sniffer looks at.
inline constexpr size_t kMimeSniffBytes = 32 * 1024;

// The MIME type of the content, as "type/subtype" with a charset parameter
// for texts ("text/plain; charset=utf-8"); "application/octet-stream" for
// what nothing recognises. Only the first kMimeSniffBytes bytes are read.
[[nodiscard]] Result<std::string> DetectMimeType(std::string_view content);
// The same over the start of a stream (read from its current position).
[[nodiscard]] Result<std::string> DetectMimeTypeOfStream(std::istream& in);

// The media type without parameters, lower-cased and trimmed
// ("Text/Plain; charset=x" -> "text/plain").
[[nodiscard]] std::string mediaTypeOf(std::string_view mimeText);

// The type itself followed by the other names it is known under
// ("application/zip" -> {"application/zip", "application/x-zip",
// "application/x-zip-compressed"}); parameters are dropped.
[[nodiscard]] std::vector<std::string> mimeTypeAliases(std::string_view mimeText);

// The usual extension of a type with its dot (".png"), or "" when it has
// none known.
[[nodiscard]] std::string extensionOfMimeType(std::string_view mimeText, std::string_view content = {});

}  // namespace qs::filesystem
