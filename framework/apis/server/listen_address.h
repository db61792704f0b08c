#pragma once

// The "host:port" forms a server listens on.

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::apis::server {

struct ListenAddress {
  std::string host;  // "" for every address; IPv6 without brackets
  uint16_t port = 0;
};

// "127.0.0.1:8090", "[::1]:0", ":0", "0.0.0.0:80", ":http" (80), ":https"
// (443), "localhost:8090".
[[nodiscard]] Result<ListenAddress> parseListenAddress(std::string_view addr);

}  // namespace qs::apis::server
