/*
 * Splits a listen address into host and port, then turns the port into a number; each malformed
 * form comes back as an error quoting the whole input.
 */
#include "framework/apis/server/listen_address.h"

#include <charconv>

namespace qs::apis::server {

Result<ListenAddress> parseListenAddress(std::string_view addr) {
  ListenAddress out;
  std::string_view host;
  std::string_view port;
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return fail("listen " + std::string(addr) + ": missing port in address");
    }
    // For "[::1]:0" close is 4, so the host is the three characters "::1" and the port starts at
    // 6.
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("listen " + std::string(addr) + ": missing port in address");
    host = addr.substr(0, colon);
    // The split was at the last colon, so an unbracketed "::1:80" leaves "::1" here and is
    // refused.
    if (host.find(':') != std::string_view::npos) {
      return fail("listen " + std::string(addr) + ": too many colons in address");
    }
    port = addr.substr(colon + 1);
  }
  if (port == "http") {
    out.port = 80;
  } else if (port == "https") {
    out.port = 443;
  } else {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Parsing stops at the first non-digit, so "80x" ends early; 70000 parses but exceeds the port
    // range.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return fail("listen " + std::string(addr) + ": invalid port");
    }
    out.port = static_cast<uint16_t>(value);
  }
  out.host = std::string(host);
  return out;
}

}  // namespace qs::apis::server
