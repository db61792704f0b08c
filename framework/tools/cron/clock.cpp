#include "framework/tools/cron/clock.h"

#include <condition_variable>
#include <mutex>

namespace qs::cron {

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }

  bool sleepUntil(TimePoint deadline, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Loop: the wait may end early (spurious wake-ups, clock adjustments).
    while (!stop.stop_requested()) {
      if (now() >= deadline) return true;
      cv.wait_until(lock, stop, deadline, [] { return false; });
    }
    return false;
  }
};

}  // namespace

std::shared_ptr<Clock> systemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace qs::cron
