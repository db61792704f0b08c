#include "framework/tools/cron/cron.h"

#include <date/tz.h>

#include <stdexcept>
#include <utility>

#include "framework/tools/cron/moment.h"
#include "framework/tools/routine/routine.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::cron {

namespace {

using std::chrono::nanoseconds;

// Nanoseconds from 0001-01-01 00:00:00 UTC to the Unix epoch. The sum with
// a present-day time does not fit 64 bits, hence the 128-bit arithmetic.
constexpr __int128 kYearOneToUnixNs = __int128{62'135'596'800} * 1'000'000'000;

// The latest boundary at or before `t`.
TimePoint truncateToInterval(TimePoint t, nanoseconds interval) {
  const __int128 sinceYearOne = __int128{t.time_since_epoch().count()} + kYearOneToUnixNs;
  const __int128 d = interval.count();
  const __int128 rem = ((sinceYearOne % d) + d) % d;
  return t - nanoseconds(static_cast<int64_t>(rem));
}

Moment momentAt(TimePoint t, const date::time_zone* zone) {
  using LocalNs = std::chrono::local_time<nanoseconds>;
  if (zone == nullptr) return NewMoment(LocalNs(t.time_since_epoch()));
  const auto local = zone->to_local(t);
  return NewMoment(LocalNs(std::chrono::duration_cast<nanoseconds>(local.time_since_epoch())));
}

}  // namespace

Cron::Cron() : Cron(systemClock()) {}

Cron::Cron(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : systemClock()), interval_(std::chrono::minutes(1)) {}

Cron::~Cron() { Stop(); }

std::unique_ptr<Cron> Cron::New() { return std::make_unique<Cron>(); }

Status Cron::Add(std::string_view id, std::string_view expr, std::function<void()> fn) {
  if (!fn) return fail("failed to add new cron job: fn must be non-nil function");
  Result<Schedule> schedule = NewSchedule(expr);
  if (!schedule) return fail(Error::wrap("failed to add new cron job", schedule.error()));

  auto job = std::make_shared<const Job>(
      std::string(id), std::make_shared<const Schedule>(std::move(*schedule)), std::move(fn));
  std::unique_lock lock(mu_);
  std::erase_if(jobs_, [id](const auto& j) { return j->Id() == id; });
  jobs_.push_back(std::move(job));
  return ok();
}

void Cron::MustAdd(std::string_view id, std::string_view expr, std::function<void()> fn) {
  if (Status st = Add(id, expr, std::move(fn)); !st) throw std::logic_error(st.error().message());
}

void Cron::Remove(std::string_view id) {
  std::unique_lock lock(mu_);
  std::erase_if(jobs_, [id](const auto& j) { return j->Id() == id; });
}

void Cron::RemoveAll() {
  std::unique_lock lock(mu_);
  jobs_.clear();
}

size_t Cron::Total() const {
  std::shared_lock lock(mu_);
  return jobs_.size();
}

std::vector<std::shared_ptr<const Job>> Cron::Jobs() const {
  std::shared_lock lock(mu_);
  return jobs_;
}

void Cron::Start() {
  std::lock_guard life(lifecycleMu_);
  stopLocked();
  startLocked();
}

void Cron::Stop() {
  std::lock_guard life(lifecycleMu_);
  stopLocked();
}

Status Cron::SetInterval(nanoseconds interval) {
  if (interval <= nanoseconds::zero()) return fail("cron interval must be positive");
  std::lock_guard life(lifecycleMu_);
  bool started = false;
  {
    std::unique_lock lock(mu_);
    started = runner_.has_value();
    interval_ = interval;
  }
  if (started) {
    stopLocked();
    startLocked();
  }
  return ok();
}

Status Cron::SetTimezone(std::string_view name) {
  const date::time_zone* zone = nullptr;
  if (!name.empty() && name != "UTC") {
    try {
      zone = name == "Local" ? date::current_zone() : date::locate_zone(name);
    } catch (const std::exception&) {
      return fail("unknown time zone " + textfmt::quote(name));
    }
  }
  std::unique_lock lock(mu_);
  timezone_ = zone;
  return ok();
}

bool Cron::HasStarted() const {
  std::shared_lock lock(mu_);
  return ticking_;
}

void Cron::stopLocked() {
  std::optional<std::jthread> runner;
  {
    std::unique_lock lock(mu_);
    runner.swap(runner_);
    ++generation_;
    ticking_ = false;
  }
  if (runner) {
    runner->request_stop();
    runner->join();
  }
}

void Cron::startLocked() {
  std::unique_lock lock(mu_);
  const nanoseconds interval = interval_;
  const TimePoint first = truncateToInterval(clock_->now() + interval, interval);
  const uint64_t generation = ++generation_;
  runner_.emplace([this, generation, first, interval](std::stop_token stop) {
    runLoop(std::move(stop), generation, first, interval);
  });
}

void Cron::runLoop(std::stop_token stop, uint64_t generation, TimePoint first,
                   nanoseconds interval) {
  if (!clock_->sleepUntil(first, stop)) return;
  {
    std::unique_lock lock(mu_);
    if (generation_ != generation) return;  // stopped or restarted meanwhile
    ticking_ = true;
  }
  TimePoint boundary = first;
  for (;;) {
    runDue(boundary);
    boundary += interval;
    // After a pause longer than an interval (a suspended machine, a clock
    // set forward) the missed boundaries are skipped and the latest one
    // runs at once.
    if (const TimePoint now = clock_->now(); boundary + interval <= now) {
      boundary = truncateToInterval(now, interval);
    }
    if (!clock_->sleepUntil(boundary, stop)) return;
  }
}

void Cron::runDue(TimePoint t) {
  std::shared_lock lock(mu_);
  const Moment moment = momentAt(t, timezone_);
  for (const auto& job : jobs_) {
    if (job->schedule().IsDue(moment)) routine::FireAndForget([job] { job->Run(); });
  }
}

}  // namespace qs::cron
