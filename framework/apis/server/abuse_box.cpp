#include "framework/apis/server/abuse_box.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace qs::apis::server {

void AbuseBox::shutOut(std::string network, Clock::time_point until) {
  std::lock_guard lock(mu_);
  if (until_.size() >= kMaxEntries && !until_.contains(network)) {
    auto soonest = std::min_element(until_.begin(), until_.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
    until_.erase(soonest);
  }
  auto& at = until_[std::move(network)];
  at = std::max(at, until);
}

bool AbuseBox::isShutOut(std::string_view network, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (until_.empty()) return false;
  auto it = until_.find(std::string(network));
  if (it == until_.end()) return false;
  if (it->second > now) return true;
  until_.erase(it);
  return false;
}

std::string clientNetworkOf(std::string_view address) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return std::string(address);
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).to_string();
  }
  if (ip.is_v4()) return ip.to_string();
  auto bytes = ip.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace qs::apis::server
