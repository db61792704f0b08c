#pragma once

// The in-memory counters behind the rate limits: one rateLimiter per
// limiter id, one rateClient per client key in it. Each client gets
// maxAllowed requests per window; a window opens with the first request
// after the previous one ended, and refused requests do not extend it.
// Lock order: limiter, then client.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qs::apis {

// Seconds on the steady clock, as the limiters see them: a change of the
// wall clock neither ends nor prolongs a window.
using RateLimitClock = std::function<int64_t()>;
[[nodiscard]] int64_t rateLimitNow();
// Replaces the clock (tests) and returns the previous one; an empty
// function restores the steady clock.
RateLimitClock setRateLimitClock(RateLimitClock clock);

class rateClient {
 public:
  rateClient(int64_t maxAllowed, int64_t interval) : maxAllowed_(maxAllowed), interval_(interval) {}

  // Takes one request of the window at `now`; false when none is left.
  [[nodiscard]] bool consume(int64_t now);
  // Whether the window ended more than `grace` seconds before `now`.
  [[nodiscard]] bool expired(int64_t now, int64_t grace) const;
  // The first second at which expired(now, -1) holds; the lowest value
  // before the first request.
  [[nodiscard]] int64_t windowEnd() const;

 private:
  mutable std::mutex mu_;
  const int64_t maxAllowed_;
  const int64_t interval_;
  int64_t available_ = 0;  // guarded by mu_
  int64_t start_ = 0;      // window start, clock seconds; guarded by mu_
  bool started_ = false;   // guarded by mu_
};

class rateLimiter {
 public:
  // Counters whose window ended this long ago are dropped by clean.
  static constexpr int64_t kMinDeleteInterval = 1800;
  // After this many deletions the map is rebuilt to release their memory.
  static constexpr int64_t kRebuildAfterDeletions = 300;
  // Counters one limiter holds at most: when it is full, the counters of
  // ended windows go at once (they hold nothing a fresh one would not);
  // when all windows are open, a new client is let through uncounted
  // rather than the memory growing without end.
  static constexpr size_t kMaxClients = 100000;

  rateLimiter(int64_t maxAllowed, int64_t interval, size_t maxClients = kMaxClients)
      : maxAllowed_(maxAllowed), interval_(interval), maxClients_(maxClients) {}

  // Counts one request of `key` at `now`.
  [[nodiscard]] bool isAllowed(std::string_view key, int64_t now);
  [[nodiscard]] bool isAllowed(std::string_view key) { return isAllowed(key, rateLimitNow()); }
  // Deletes the counters whose window ended more than 1800 s before `now`.
  void clean(int64_t now);
  void clean() { clean(rateLimitNow()); }

  [[nodiscard]] size_t clientCount() const;
  [[nodiscard]] int64_t totalDeleted() const;
  [[nodiscard]] int64_t maxAllowed() const { return maxAllowed_; }
  [[nodiscard]] int64_t interval() const { return interval_; }

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using ClientMap = std::unordered_map<std::string, std::shared_ptr<rateClient>, KeyHash, std::equal_to<>>;

  // Erases the counters whose window ended more than `grace` seconds
  // before `now` and returns the earliest end among those kept. Needs mu_
  // held exclusively.
  int64_t eraseExpiredLocked(int64_t now, int64_t grace);

  mutable std::shared_mutex mu_;
  ClientMap clients_;        // guarded by mu_
  int64_t totalDeleted_ = 0; // guarded by mu_
  // While the table is full, no sweep before this second can free a
  // place; guarded by mu_.
  int64_t nextSweepAt_ = std::numeric_limits<int64_t>::min();
  const int64_t maxAllowed_;
  const int64_t interval_;
  const size_t maxClients_;
};

}  // namespace qs::apis
