/*
 * Takes peer address texts apart and rewrites IP addresses in one fixed-width form. RemoteIP
 * chains the other two: SplitHostPort removes the port and brackets, then ExpandedIP parses the
 * host with the system parser and prints its bytes. A failure in either step becomes the text
 * "invalid IP".
 */
#include "framework/tools/router/net_address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

namespace qs::router {

namespace {
std::unexpected<Error> addrError(std::string_view addr, std::string_view why) {
  return fail(fmt::format("address {}: {}", addr, why));
}
}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  // The last colon starts the port. An empty text has none and returns on the next line, before
  // hostport[0] is read.
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrError(hostport, "missing port in address");
  // Where the stray bracket searches start. For "[::1]:80" they become 1 and 5, just past the
  // legitimate '[' and ']'.
  size_t j = 0;
  size_t k = 0;
  std::string_view host;
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, "missing port in address");
    // The closing bracket must sit right before the last colon: "[::1]:80:90" has too many colons,
    // "[::1]x:80" has no port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrError(hostport, "too many colons in address");
      return addrError(hostport, "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrError(hostport, "too many colons in address");
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return addrError(hostport, "unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return addrError(hostport, "unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::optional<std::string> ExpandedIP(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    in_addr v4{};
    const std::string s(text);
    // The system parser refuses leading zeros and short forms such as
    // "127.1", as a strict parser should.
    if (inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
    // s_addr is in network byte order, so its bytes in memory already follow the written order on
    // any host.
    const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  }
  std::string_view zone;
  // The zone is cut off before parsing and appended unchanged at the end; "fe80::1%" with nothing
  // after the sign is refused.
  if (const size_t pct = text.find('%'); pct != std::string_view::npos) {
    zone = text.substr(pct + 1);
    if (zone.empty()) return std::nullopt;
    text = text.substr(0, pct);
  }
  in6_addr v6{};
  const std::string s(text);
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::string out;
  // 39 is eight groups of four digits plus seven colons.
  out.reserve(39 + (zone.empty() ? 0 : zone.size() + 1));
  for (int g = 0; g < 8; ++g) {
    if (g > 0) out.push_back(':');
    out += fmt::format("{:02x}{:02x}", v6.s6_addr[2 * g], v6.s6_addr[2 * g + 1]);
  }
  if (!zone.empty()) {
    out.push_back('%');
    out += zone;
  }
  return out;
}

std::string RemoteIP(std::string_view remoteAddr) {
  auto hostPort = SplitHostPort(remoteAddr);
  if (!hostPort) return "invalid IP";
  return ExpandedIP(hostPort->host).value_or("invalid IP");
}

}  // namespace qs::router
