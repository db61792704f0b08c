#pragma once

// Serving the bytes of a seekable content as HTTP wants them: content type,
// Last-Modified, conditional requests (If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since, If-Range: 304 or 412), byte ranges (206
// with one range, multipart/byteranges with several, 416 when none can be
// met) and HEAD without body.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <memory>

#include "framework/tools/errors/error.h"
#include "framework/tools/router/file_fs.h"
#include "framework/tools/router/http.h"

namespace qs::router {

// Answers `request` with `content` (`size` bytes). `name` gives the content
// type by its extension when the response has none yet; unknown extensions
// are sniffed from the first bytes. A zero `modTime` means unknown. Only
// errors of reading the content or writing the response are returned.
[[nodiscard]] Status ServeContent(ResponseWriter& writer, const Request& request, std::string_view name,
                                  std::chrono::system_clock::time_point modTime, int64_t size, FSFile& content);
// The same with a content that may outlive the call: a large body is then
// handed over to the connection, which reads it as the client takes it.
[[nodiscard]] Status ServeContent(ResponseWriter& writer, const Request& request, std::string_view name,
                                  std::chrono::system_clock::time_point modTime, int64_t size,
                                  std::shared_ptr<FSFile> content);

// The content type of a file extension (".html"; case-insensitive), from
// the built-in table, then the system's mime.types; "" when unknown. Text
// types carry "; charset=utf-8".
[[nodiscard]] std::string TypeByExtension(std::string_view extension);

// "Mon, 02 Jan 2006 15:04:05 GMT" in UTC.
[[nodiscard]] std::string FormatHTTPTime(std::chrono::system_clock::time_point t);
// The three date forms HTTP allows (IMF-fixdate, the obsolete RFC 850 and
// asctime forms); nullopt for anything else.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> ParseHTTPTime(std::string_view text);

}  // namespace qs::router
