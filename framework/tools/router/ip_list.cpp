/*
 * Decides whether an address in text form falls under an entry of a list. The client IP is parsed
 * once, then each entry is tried as a range and, if it is none, as a single address. Parsing folds
 * mapped IPv6 into IPv4, so the comparisons need only the family flag and the bytes. The first
 * match ends the scan.
 */
#include "framework/tools/router/ip_list.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>

namespace qs::router {

namespace {

struct ListIP {
  bool v4 = false;
  // For IPv4 the other twelve stay zero, which lets isIPInList compare whole arrays.
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
};

// A plain address (no port, brackets or zone); IPv4-mapped IPv6 as IPv4.
std::optional<ListIP> parseListIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string s(text);
  ListIP ip;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  bool mapped = ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
  for (int i = 0; i < 10 && mapped; ++i) mapped = ip.bytes[i] == 0;
  if (mapped) {
    ListIP v4;
    v4.v4 = true;
    for (int i = 0; i < 4; ++i) v4.bytes[i] = ip.bytes[12 + i];
    return v4;
  }
  return ip;
}

struct ListRange {
  ListIP base;
  int bits = 0;
};

// "address/bits"; a mapped IPv6 range over the IPv4 space counts as the
// IPv4 range it covers.
std::optional<ListRange> parseListRange(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addr = text.substr(0, slash);
  auto ip = parseListIP(addr);
  if (!ip) return std::nullopt;
  const std::string_view digits = text.substr(slash + 1);
  // Three digits cap the number at 999, so `bits` cannot overflow.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  const bool writtenAsV6 = addr.find(':') != std::string_view::npos;
  const int maxBits = writtenAsV6 ? 128 : 32;
  if (bits > maxBits) return std::nullopt;
  if (writtenAsV6 && ip->v4) {
    if (bits < 96) return std::nullopt;  // wider than the mapped space: no IPv4 address is in it
    bits -= 96;
  }
  return ListRange{*ip, bits};
}

bool rangeContains(const ListRange& r, const ListIP& ip) {
  if (r.base.v4 != ip.v4) return false;
  for (int i = 0; i < r.bits / 8; ++i) {
    if (r.base.bytes[i] != ip.bytes[i]) return false;
  }
  if (const int rest = r.bits % 8; rest != 0) {
    const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
    if ((r.base.bytes[r.bits / 8] & mask) != (ip.bytes[r.bits / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

bool isIPInList(std::span<const std::string> list, std::string_view ip) {
  if (list.empty() || ip.empty()) return false;
  auto parsed = parseListIP(ip);
  if (!parsed) return false;
  for (const auto& entry : list) {
    if (auto range = parseListRange(entry)) {
      if (rangeContains(*range, *parsed)) return true;
      continue;
    }
    if (auto single = parseListIP(entry)) {
      if (single->v4 == parsed->v4 && single->bytes == parsed->bytes) return true;
    }
  }
  return false;
}

}  // namespace qs::router
