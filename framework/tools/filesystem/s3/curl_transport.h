#pragma once

// The HTTP transport of the S3 client over libcurl. It sends the URL path
// exactly as written (no "." or ".." removal), never decompresses, follows
// no redirect and speaks only http and https. Connections are reused
// across the requests of one client.
//
// Time limits: besides the request's context (cancellation and deadline,
// honoured while connecting, sending and reading the body), a connect
// limit and a stall limit, the longest wait for any byte to move while the
// caller waits on the transfer. A reader that stops reading pauses the
// transfer instead (at most kBodyBufferLimit bytes are held), and that time
// does not count as a stall.

#include <chrono>
#include <cstddef>
#include <memory>

#include "framework/tools/filesystem/s3/http.h"

namespace qs::filesystem::s3 {

struct CurlOptions {
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds StallTimeout{std::chrono::seconds(60)};
};

// Response bytes buffered ahead of the reader before the transfer pauses.
inline constexpr size_t kBodyBufferLimit = 256 * 1024;

[[nodiscard]] std::shared_ptr<HTTPClient> NewCurlClient(CurlOptions options = {});
// The process's shared client with the default options.
[[nodiscard]] std::shared_ptr<HTTPClient> DefaultHTTPClient();

}  // namespace qs::filesystem::s3
