#pragma once

// A counter of outstanding work that a thread can wait on: Add before the
// work starts, Done when it ends, Wait until the count is back at zero.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qs::routine {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds `delta` (may be negative) to the count and wakes the waiters when it
  // reaches zero. A count below zero is a bug of the caller: it throws
  // std::logic_error and leaves the count unchanged.
  void Add(int64_t delta = 1);
  // Add(-1).
  void Done();
  // Blocks until the count is zero.
  void Wait();
  // As Wait, but gives up after `timeout`; true when the count reached zero.
  [[nodiscard]] bool WaitFor(std::chrono::nanoseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int64_t count_ = 0;  // guarded by mu_
};

}  // namespace qs::routine
