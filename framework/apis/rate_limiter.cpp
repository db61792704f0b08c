#include "framework/apis/rate_limiter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <utility>

namespace qs::apis {

namespace {

std::mutex& rateClockMutex() {
  static std::mutex mu;
  return mu;
}
RateLimitClock& rateClockOverride() {
  static RateLimitClock clock;  // guarded by rateClockMutex()
  return clock;
}
std::atomic<bool>& rateClockOverridden() {
  static std::atomic<bool> overridden{false};
  return overridden;
}

}  // namespace

int64_t rateLimitNow() {
  if (rateClockOverridden().load(std::memory_order_acquire)) {
    RateLimitClock clock;
    {
      std::lock_guard lock(rateClockMutex());
      clock = rateClockOverride();
    }
    if (clock) return clock();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

RateLimitClock setRateLimitClock(RateLimitClock clock) {
  std::lock_guard lock(rateClockMutex());
  RateLimitClock previous = std::move(rateClockOverride());
  rateClockOverridden().store(static_cast<bool>(clock), std::memory_order_release);
  rateClockOverride() = std::move(clock);
  return previous;
}

bool rateClient::consume(int64_t now) {
  std::lock_guard lock(mu_);
  if (!started_ || now - start_ >= interval_) {
    available_ = maxAllowed_;
    start_ = now;
    started_ = true;
  }
  if (available_ <= 0) return false;
  --available_;
  return true;
}

bool rateClient::expired(int64_t now, int64_t grace) const {
  std::lock_guard lock(mu_);
  return now - start_ - interval_ > grace;
}

int64_t rateClient::windowEnd() const {
  std::lock_guard lock(mu_);
  // A counter not yet counted in holds no window: it may go at any time.
  return started_ ? start_ + interval_ : std::numeric_limits<int64_t>::min();
}

int64_t rateLimiter::eraseExpiredLocked(int64_t now, int64_t grace) {
  int64_t earliestEnd = std::numeric_limits<int64_t>::max();
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (it->second->expired(now, grace)) {
      it = clients_.erase(it);
      ++totalDeleted_;
    } else {
      earliestEnd = std::min(earliestEnd, it->second->windowEnd());
      ++it;
    }
  }
  return earliestEnd;
}

bool rateLimiter::isAllowed(std::string_view key, int64_t now) {
  std::shared_ptr<rateClient> client;
  {
    std::shared_lock lock(mu_);
    if (auto it = clients_.find(key); it != clients_.end()) client = it->second;
  }
  if (!client) {
    std::unique_lock lock(mu_);
    auto it = clients_.find(key);
    if (it == clients_.end()) {
      if (clients_.size() >= maxClients_) {
        // Until the earliest window a fruitless sweep saw ends, another
        // one would find nothing either: a flood of new keys against a
        // full table must not walk the whole table for each of them.
        if (now < nextSweepAt_) return true;
        const int64_t earliestEnd = eraseExpiredLocked(now, -1);  // the window ended
        if (clients_.size() >= maxClients_) {
          nextSweepAt_ = earliestEnd;
          return true;
        }
      }
      it = clients_.emplace(std::string(key), std::make_shared<rateClient>(maxAllowed_, interval_)).first;
      // The new window may end before the ones the last sweep saw.
      nextSweepAt_ = std::numeric_limits<int64_t>::min();
    }
    client = it->second;
  }
  return client->consume(now);
}

void rateLimiter::clean(int64_t now) {
  std::unique_lock lock(mu_);
  (void)eraseExpiredLocked(now, kMinDeleteInterval);
  if (totalDeleted_ >= kRebuildAfterDeletions) {
    ClientMap fresh;
    fresh.reserve(clients_.size());
    for (auto& [key, client] : clients_) fresh.emplace(key, std::move(client));
    clients_ = std::move(fresh);
    totalDeleted_ = 0;
  }
}

size_t rateLimiter::clientCount() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

int64_t rateLimiter::totalDeleted() const {
  std::shared_lock lock(mu_);
  return totalDeleted_;
}

}  // namespace qs::apis
