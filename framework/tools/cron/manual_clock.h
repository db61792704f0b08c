#pragma once

// A clock that moves only when told to: tests set the time, and wait until
// the scheduler sleeps for the boundary they expect.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

#include "framework/tools/cron/clock.h"

namespace qs::cron {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}

  TimePoint now() const override;
  bool sleepUntil(TimePoint deadline, std::stop_token stop) override;

  // Moves the time to `t` and wakes the sleepers whose deadline it reaches.
  void set(TimePoint t);
  void advance(std::chrono::nanoseconds d);

  // Blocks until some thread sleeps until exactly `deadline`; false when
  // none does within `timeout` (a bound for broken code, not a measure).
  [[nodiscard]] bool waitForSleeper(TimePoint deadline,
                                    std::chrono::nanoseconds timeout = std::chrono::seconds(10));

 private:
  mutable std::mutex mu_;
  std::condition_variable_any changed_;  // time moved or sleepers changed
  TimePoint now_;                        // guarded by mu_
  std::multiset<TimePoint> sleepers_;    // deadlines being slept for; guarded by mu_
};

}  // namespace qs::cron
