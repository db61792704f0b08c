/*
 * Maps each network to the time its ban ends; an expired entry stays until a lookup finds it or a
 * full map evicts it.
 */
#include "framework/apis/server/abuse_box.h"

#include <algorithm>

namespace qs::apis::server {

void AbuseBox::shutOut(std::string network, Clock::time_point until) {
  std::lock_guard lock(mu_);
  // Renewing a listed network adds no entry, so nothing is evicted for it.
  if (until_.size() >= kMaxEntries && !until_.contains(network)) {
    auto soonest = std::min_element(until_.begin(), until_.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
    until_.erase(soonest);
  }
  auto& at = until_[std::move(network)];
  // A new entry starts at the clock's epoch, so `until` wins; a repeat may extend a ban, never
  // shorten it.
  at = std::max(at, until);
  entries_.store(until_.size(), std::memory_order_release);
}

bool AbuseBox::isShutOut(std::string_view network, Clock::time_point now) {
  if (empty()) return false;
  std::lock_guard lock(mu_);
  auto it = until_.find(network);
  if (it == until_.end()) return false;
  if (it->second > now) return true;
  until_.erase(it);
  entries_.store(until_.size(), std::memory_order_release);
  return false;
}

}  // namespace qs::apis::server
