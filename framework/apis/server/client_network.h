#pragma once

// The network a client is counted under (rate limits, shutting out
// abusers): the address itself for IPv4 (an IPv4-mapped IPv6 address
// counts as IPv4), its /64 for IPv6 ("2001:db8:1:2::/64"), as one IPv6
// client usually holds a whole /64 and could otherwise take a new address
// for every request. Text that is not an IP address is returned unchanged.

#include <string>
#include <string_view>

namespace qs::apis::server {

[[nodiscard]] std::string clientNetworkOf(std::string_view address);

}  // namespace qs::apis::server
