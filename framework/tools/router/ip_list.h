#pragma once

// Whether a client IP is one of a list of addresses and CIDR ranges.

#include <span>
#include <string>
#include <string_view>

namespace qs::router {

// False for an empty list or an IP that does not parse; otherwise whether
// an entry (a CIDR range, or a single address) holds the IP. Entries that
// parse as neither are skipped. An IPv4-mapped IPv6 address (on either
// side) is judged as the IPv4 address it carries.
[[nodiscard]] bool isIPInList(std::span<const std::string> list, std::string_view ip);

}  // namespace qs::router
