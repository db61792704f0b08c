#pragma once

// HTTP/1.1 chunked framing, written one way for every body the server
// sends chunked: a response's pieces, handed-over bodies, streams and the
// bytes a stream writes straight into its socket.

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

namespace qs::apis::server {

// Ends every chunk's data.
inline constexpr std::string_view kChunkTail = "\r\n";
// The empty chunk that ends a chunked body (no trailers).
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The line ahead of a chunk of `size` bytes: "1a2b\r\n". Short enough to
// stay within the string's own storage.
[[nodiscard]] inline std::string chunkHead(size_t size) {
  char buf[2 * sizeof(size_t) + 2];
  char* end = std::to_chars(buf, buf + 2 * sizeof(size_t), size, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  return std::string(buf, end);
}

// `data` as one whole chunk, head and tail included, in one allocation.
[[nodiscard]] inline std::string chunkFramed(std::string_view data) {
  std::string out = chunkHead(data.size());
  out.reserve(out.size() + data.size() + kChunkTail.size());
  out += data;
  out += kChunkTail;
  return out;
}

}  // namespace qs::apis::server
