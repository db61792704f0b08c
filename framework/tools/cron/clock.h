#pragma once

// The scheduler's view of time: what time it is, and a sleep that a stop
// request cuts short. Tests drive the scheduler with a ManualClock instead
// of waiting for real boundaries.

#include <chrono>
#include <memory>
#include <stop_token>

namespace qs::cron {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual TimePoint now() const = 0;
  // Blocks until now() has reached `deadline` (true) or a stop is requested
  // through `stop` (false).
  [[nodiscard]] virtual bool sleepUntil(TimePoint deadline, std::stop_token stop) = 0;
};

// The wall clock (system_clock), shared.
[[nodiscard]] std::shared_ptr<Clock> systemClock();

}  // namespace qs::cron
