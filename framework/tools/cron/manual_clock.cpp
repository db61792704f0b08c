/*
 * One mutex guards the time and the sleepers' deadlines, and each change to either wakes all
 * waiters to recheck their own condition.
 */
#include "framework/tools/cron/manual_clock.h"

namespace qs::cron {

TimePoint ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::sleepUntil(TimePoint deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Registered before waiting, so waitForSleeper() can see it. Erasing by iterator removes this
  // entry alone when two threads share a deadline.
  auto it = sleepers_.insert(deadline);
  changed_.notify_all();
  bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
  sleepers_.erase(it);
  changed_.notify_all();
  return reached;
}

void ManualClock::set(TimePoint t) {
  std::lock_guard lock(mu_);
  now_ = t;
  changed_.notify_all();
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
  changed_.notify_all();
}

bool ManualClock::waitForSleeper(TimePoint deadline, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return sleepers_.contains(deadline); });
}

}  // namespace qs::cron
