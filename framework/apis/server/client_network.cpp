/*
 * Turns an address, parsed or as text, into the string key its client is counted under; the text
 * form parses and then shares the other's path.
 */
#include "framework/apis/server/client_network.h"

#include <algorithm>

namespace qs::apis::server {

boost::asio::ip::address unmapV4(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::string clientNetworkOf(const boost::asio::ip::address& address) {
  // Unmapping comes first: a mapped address starts with eight zero bytes, so all IPv4 clients
  // would otherwise share one /64.
  auto ip = unmapV4(address);
  if (ip.is_v4()) return ip.to_string();
  auto bytes = ip.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string clientNetworkOf(std::string_view address) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return std::string(address);
  return clientNetworkOf(ip);
}

}  // namespace qs::apis::server
