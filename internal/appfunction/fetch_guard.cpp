#include "internal/appfunction/fetch_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "framework/tools/textfmt/textfmt.h"

namespace tavix::appfunction {

namespace {

struct Prefix4 {
  uint32_t net;
  int bits;
};

constexpr uint32_t ip4(int a, int b, int c, int d) {
  return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(c) << 8) |
         static_cast<uint32_t>(d);
}

constexpr Prefix4 kBlocked4[] = {
    {ip4(0, 0, 0, 0), 8},      {ip4(10, 0, 0, 0), 8},     {ip4(100, 64, 0, 0), 10},  {ip4(127, 0, 0, 0), 8},
    {ip4(169, 254, 0, 0), 16}, {ip4(172, 16, 0, 0), 12},  {ip4(192, 0, 0, 0), 24},   {ip4(192, 0, 2, 0), 24},
    {ip4(192, 88, 99, 0), 24}, {ip4(192, 168, 0, 0), 16}, {ip4(198, 18, 0, 0), 15},  {ip4(198, 51, 100, 0), 24},
    {ip4(203, 0, 113, 0), 24}, {ip4(224, 0, 0, 0), 4},    {ip4(240, 0, 0, 0), 4},
};

struct Prefix6 {
  const char* net;
  int bits;
};

constexpr Prefix6 kBlocked6[] = {
    {"::", 128},       {"::1", 128},      {"64:ff9b::", 96},   {"64:ff9b:1::", 48}, {"100::", 64},
    {"2001::", 32},    {"2001:2::", 48},  {"2001:10::", 28},   {"2001:20::", 28},   {"2001:db8::", 32},
    {"2002::", 16},    {"fc00::", 7},     {"fe80::", 10},      {"fec0::", 10},      {"ff00::", 8},
};

bool blocked4(uint32_t a) {
  if (a == 0xffffffffu) return true;  // broadcast
  for (const auto& p : kBlocked4) {
    const uint32_t mask = p.bits == 0 ? 0 : ~uint32_t{0} << (32 - p.bits);
    if ((a & mask) == p.net) return true;
  }
  return false;
}

bool inPrefix(const in6_addr& a, const in6_addr& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a.s6_addr[i] & mask) != (net.s6_addr[i] & mask)) return false;
  }
  return true;
}

bool blocked6(const in6_addr& a) {
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    uint32_t v4;
    std::memcpy(&v4, a.s6_addr + 12, 4);
    return blocked4(ntohl(v4));
  }
  // Global unicast is 2000::/3; everything else (unspecified, loopback,
  // link-local, multicast, unique-local) is refused by the table too.
  if ((a.s6_addr[0] & 0xe0) != 0x20) return true;
  for (const auto& p : kBlocked6) {
    in6_addr net{};
    if (inet_pton(AF_INET6, p.net, &net) == 1 && inPrefix(a, net, p.bits)) return true;
  }
  return false;
}

}  // namespace

bool blockedIP(std::string_view text) {
  const std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return blocked4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) return blocked6(v6);
  return true;
}

bool blockedSockaddr(const sockaddr* address) {
  if (!address) return true;
  if (address->sa_family == AF_INET) {
    return blocked4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) return blocked6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  return true;
}

bool safeOutboundHeader(std::string_view name) {
  if (name.empty() || name.find_first_of("\r\n") != std::string_view::npos) return false;
  const std::string lower = qs::textfmt::toLowerAscii(name);
  return lower != "host" && lower != "connection" && lower != "content-length" && lower != "proxy-connection" &&
         lower != "transfer-encoding" && lower != "proxy-authorization";
}

}  // namespace tavix::appfunction
