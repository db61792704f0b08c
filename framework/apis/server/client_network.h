#pragma once

// The network a client is counted under (rate limits, shutting out
// abusers): the address itself for IPv4 (an IPv4-mapped IPv6 address
// counts as IPv4), its /64 for IPv6 ("2001:db8:1:2::/64"), as one IPv6
// client usually holds a whole /64 and could otherwise take a new address
// for every request. Text that is not an IP address is returned unchanged.

#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace qs::apis::server {

[[nodiscard]] std::string clientNetworkOf(std::string_view address);
// The same for an address already parsed (a socket's peer), without the
// round trip through text.
[[nodiscard]] std::string clientNetworkOf(const boost::asio::ip::address& address);

// An IPv4-mapped IPv6 address as the IPv4 address it carries; any other
// address unchanged. A dual-stack listener sees IPv4 clients this way.
[[nodiscard]] boost::asio::ip::address unmapV4(const boost::asio::ip::address& address);

}  // namespace qs::apis::server
