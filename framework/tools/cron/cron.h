#pragma once

// The scheduler of periodic jobs. It wakes at every boundary of its interval
// (one minute unless set otherwise; boundaries are whole multiples of the
// interval counted from 0001-01-01 00:00:00 UTC, so one-minute boundaries
// are the starts of the minutes), works out the minute in its time zone (UTC
// unless set otherwise) and starts every job due then on the process-wide
// background pool (routine::FireAndForget). It never waits for jobs: a job
// still running when it is due again runs again beside itself.
//
// Jobs can be added and removed in every state, also from inside a job; the
// list is read afresh at each boundary.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/tools/cron/clock.h"
#include "framework/tools/cron/job.h"
#include "framework/tools/errors/error.h"

namespace date {
class time_zone;
}

namespace qs::cron {

class Cron {
 public:
  // Interval one minute, time zone UTC, no jobs, not started; on the wall
  // clock, or on `clock` (tests).
  Cron();
  explicit Cron(std::shared_ptr<Clock> clock);
  // Stops the scheduler (running jobs go on).
  ~Cron();

  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  [[nodiscard]] static std::unique_ptr<Cron> New();

  // Adds a job, replacing every job of the same id; the new job goes to the
  // end of the list. Fails, leaving the list unchanged, when `fn` is empty
  // or the expression does not parse.
  [[nodiscard]] Status Add(std::string_view id, std::string_view expr, std::function<void()> fn);
  // Add for jobs whose expression is fixed in the code: a failure is a bug,
  // so it throws std::logic_error with the error's text.
  void MustAdd(std::string_view id, std::string_view expr, std::function<void()> fn);
  void Remove(std::string_view id);
  void RemoveAll();
  [[nodiscard]] size_t Total() const;
  // A copy of the list, in list order; the jobs themselves are shared.
  [[nodiscard]] std::vector<std::shared_ptr<const Job>> Jobs() const;

  // (Re)starts: stops a running scheduler first, then waits for the next
  // boundary strictly after now.
  void Start();
  // Stops and returns once the scheduler's thread has ended; harmless when
  // not started. Running jobs are not waited for.
  void Stop();
  // Sets the interval; a started scheduler restarts, from a new first
  // boundary. A zero or negative interval is refused (nothing changes).
  [[nodiscard]] Status SetInterval(std::chrono::nanoseconds interval);
  // Sets the time zone by its database name ("Europe/Berlin"); "UTC" and ""
  // mean UTC, "Local" the system's zone. Applies from the next boundary. An
  // unknown name is refused (the zone stays as it was).
  [[nodiscard]] Status SetTimezone(std::string_view name);
  // True from the first boundary after Start until Stop.
  [[nodiscard]] bool HasStarted() const;

 private:
  void stopLocked();   // lifecycleMu_ held, mu_ not held
  void startLocked();  // lifecycleMu_ held, mu_ not held
  void runLoop(std::stop_token stop, uint64_t generation, TimePoint first,
               std::chrono::nanoseconds interval);
  void runDue(TimePoint t);

  const std::shared_ptr<Clock> clock_;

  // Serialises Start, Stop and SetInterval; always taken before mu_.
  std::mutex lifecycleMu_;

  mutable std::shared_mutex mu_;
  const date::time_zone* timezone_ = nullptr;  // null: UTC; guarded by mu_
  std::chrono::nanoseconds interval_;          // > 0; guarded by mu_
  std::vector<std::shared_ptr<const Job>> jobs_;  // guarded by mu_
  // The runner thread, present while started. Joined only with mu_ released.
  std::optional<std::jthread> runner_;  // guarded by mu_
  // Identifies the current run; Start and Stop change it, so a runner that
  // wakes after being replaced knows to end.
  uint64_t generation_ = 0;  // guarded by mu_
  bool ticking_ = false;     // past the first boundary; guarded by mu_
};

}  // namespace qs::cron
