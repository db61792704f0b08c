#pragma once

// Content sniffing for writers that were given no content type: the MIME
// Sniffing standard's algorithm for HTTP content, over at most the first
// 512 bytes ("text/html; charset=utf-8", "image/png",
// "text/plain; charset=utf-8", "application/octet-stream", ...).

#include <string>
#include <string_view>

namespace qs::filesystem::blob {

[[nodiscard]] std::string DetectContentType(std::string_view data);

}  // namespace qs::filesystem::blob
