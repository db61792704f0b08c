/*
 * Keeps the count under one mutex; waiters recheck it on waking, so a spurious wakeup does no
 * harm.
 */
#include "framework/tools/routine/wait_group.h"

#include <stdexcept>

namespace qs::routine {

void WaitGroup::Add(int64_t delta) {
  std::lock_guard lock(mu_);
  // Tested before the update, so a count of 1 with a delta of -2 stays 1.
  if (count_ + delta < 0) throw std::logic_error("negative wait group counter");
  count_ += delta;
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  return zero_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

}  // namespace qs::routine
