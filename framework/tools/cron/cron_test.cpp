#include "framework/tools/cron/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/tools/cron/manual_clock.h"
#include "framework/tools/routine/plain_log.h"

namespace qs::cron {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

std::vector<std::string> ids(const Cron& c) {
  std::vector<std::string> out;
  for (const auto& j : c.Jobs()) out.push_back(j->Id());
  return out;
}

// Counts job runs; tests wait for a count instead of sleeping. Jobs share
// the count, so a run that ends after the test is still safe.
class RunCounter {
 public:
  std::function<void()> job() {
    return [state = state_] {
      std::lock_guard lock(state->mu);
      ++state->count;
      state->changed.notify_all();
    };
  }
  // Waits until at least `n` runs happened (bounded, so a broken scheduler
  // fails instead of hanging); returns the count then.
  int waitFor(int n) {
    std::unique_lock lock(state_->mu);
    state_->changed.wait_for(lock, 10s, [&] { return state_->count >= n; });
    return state_->count;
  }
  int count() {
    std::lock_guard lock(state_->mu);
    return state_->count;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    int count = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

const TimePoint kNoon = sys_days{2024y / May / 1} + 12h;  // a Wednesday

// A scheduler on a manual clock.
class CronClockTest : public testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNoon);
  Cron cron{clock};
};

TEST(CronJobsTest, AddRejectsAMissingFunctionAndABadExpression) {
  Cron c;
  ASSERT_TRUE(c.Add("keep", "* * * * *", [] {}).has_value());

  Status noFn = c.Add("x", "* * * * *", nullptr);
  ASSERT_FALSE(noFn.has_value());
  EXPECT_EQ(noFn.error().message(), "failed to add new cron job: fn must be non-nil function");

  Status badExpr = c.Add("keep", "60 * * * *", [] {});
  ASSERT_FALSE(badExpr.has_value());
  EXPECT_EQ(badExpr.error().message(),
            "failed to add new cron job: invalid segment value - must be between the min and max "
            "of the segment");
  ASSERT_TRUE(badExpr.error().unwrap().has_value());
  EXPECT_EQ(badExpr.error().unwrap()->message(),
            "invalid segment value - must be between the min and max of the segment");

  EXPECT_EQ(ids(c), std::vector<std::string>{"keep"});
  EXPECT_EQ(c.Jobs()[0]->Expression(), "* * * * *");  // the failed re-add kept the old job
}

TEST(CronJobsTest, AddingAnExistingIdReplacesTheJobAtTheEnd) {
  Cron c;
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(c.Add(id, "* * * * *", [] {}).has_value());
  ASSERT_TRUE(c.Add("a", "@hourly", [] {}).has_value());
  EXPECT_EQ(ids(c), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(c.Jobs()[2]->Expression(), "0 * * * *");
  EXPECT_EQ(c.Total(), 3u);

  c.Remove("c");
  c.Remove("missing");
  EXPECT_EQ(ids(c), (std::vector<std::string>{"b", "a"}));
  c.RemoveAll();
  EXPECT_EQ(c.Total(), 0u);
  c.Remove("a");  // on an empty list
}

TEST(CronJobsTest, JobsIsASnapshot) {
  Cron c;
  ASSERT_TRUE(c.Add("a", "* * * * *", [] {}).has_value());
  auto snapshot = c.Jobs();
  c.RemoveAll();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0]->Id(), "a");
}

TEST(CronJobsTest, JobJsonHasIdThenTheExpandedExpression) {
  Cron c;
  ASSERT_TRUE(c.Add("test", "@daily", [] {}).has_value());
  EXPECT_EQ(c.Jobs()[0]->Expression(), "0 0 * * *");
  EXPECT_EQ(c.Jobs()[0]->MarshalJSON(), R"({"id":"test","expression":"0 0 * * *"})");
  // the id is written through the JSON writer, escapes included
  ASSERT_TRUE(c.Add("<\"q\">", "@daily", [] {}).has_value());
  EXPECT_EQ(c.Jobs()[1]->MarshalJSON(),
            R"({"id":"\u003c\"q\"\u003e","expression":"0 0 * * *"})");
}

TEST(CronJobsTest, MustAddThrowsOnAFailure) {
  Cron c;
  c.MustAdd("a", "@hourly", [] {});
  EXPECT_THROW(c.MustAdd("b", "bad", [] {}), std::logic_error);
  EXPECT_EQ(ids(c), std::vector<std::string>{"a"});
}

TEST(CronJobsTest, RunWithoutAFunctionDoesNothing) {
  Job job("j", nullptr, nullptr);
  job.Run();
  EXPECT_EQ(job.Expression(), "");
}

TEST_F(CronClockTest, FirstRunIsAtTheNextBoundaryAfterStart) {
  struct Case {
    TimePoint start;
    TimePoint first;
  };
  for (const Case& c : {Case{kNoon + 30s, kNoon + 1min}, Case{kNoon, kNoon + 1min},
                        Case{kNoon + 59s + 999ms, kNoon + 1min}}) {
    clock->set(c.start);
    RunCounter runs;
    ASSERT_TRUE(cron.Add("every", "* * * * *", runs.job()).has_value());
    cron.Start();
    ASSERT_TRUE(clock->waitForSleeper(c.first));
    EXPECT_FALSE(cron.HasStarted());
    EXPECT_EQ(runs.count(), 0);

    clock->set(c.first);
    EXPECT_EQ(runs.waitFor(1), 1);
    EXPECT_TRUE(cron.HasStarted());
    ASSERT_TRUE(clock->waitForSleeper(c.first + 1min));
    cron.Stop();
    EXPECT_FALSE(cron.HasStarted());
  }
}

TEST_F(CronClockTest, BoundariesCountFromYearOne) {
  // 7 minutes do not divide the time since year 1 up to the Unix epoch evenly;
  // the boundary after the epoch falls at 00:06, not 00:07.
  clock->set(TimePoint{});
  ASSERT_TRUE(cron.SetInterval(7min).has_value());
  cron.Start();
  EXPECT_TRUE(clock->waitForSleeper(TimePoint{} + 6min));
}

TEST_F(CronClockTest, AThirtySecondIntervalRunsADueJobTwiceInItsMinute) {
  ASSERT_TRUE(cron.SetInterval(30s).has_value());
  clock->set(kNoon - 10s);
  RunCounter noonOnly, everyMinute;
  ASSERT_TRUE(cron.Add("noon", "0 12 * * *", noonOnly.job()).has_value());
  ASSERT_TRUE(cron.Add("every", "* * * * *", everyMinute.job()).has_value());
  cron.Start();
  for (TimePoint tick : {kNoon, kNoon + 30s, kNoon + 1min}) {
    ASSERT_TRUE(clock->waitForSleeper(tick));
    clock->set(tick);
  }
  ASSERT_TRUE(clock->waitForSleeper(kNoon + 90s));
  EXPECT_EQ(everyMinute.waitFor(3), 3);
  EXPECT_EQ(noonOnly.waitFor(2), 2);
}

TEST_F(CronClockTest, JobsAddedWhileStartedAreSeenAtTheNextBoundary) {
  clock->set(kNoon + 5s);
  cron.Start();
  ASSERT_TRUE(clock->waitForSleeper(kNoon + 1min));
  RunCounter runs;
  ASSERT_TRUE(cron.Add("late", "1 12 * * *", runs.job()).has_value());
  clock->set(kNoon + 1min);
  EXPECT_EQ(runs.waitFor(1), 1);
}

TEST_F(CronClockTest, StopBeforeTheFirstBoundaryRunsNothingAndStopTwiceIsHarmless) {
  cron.Stop();  // never started
  RunCounter runs;
  ASSERT_TRUE(cron.Add("every", "* * * * *", runs.job()).has_value());
  clock->set(kNoon + 30s);
  cron.Start();
  ASSERT_TRUE(clock->waitForSleeper(kNoon + 1min));
  cron.Stop();
  cron.Stop();
  clock->set(kNoon + 5min);  // the runner is gone: nothing can wake
  EXPECT_EQ(runs.count(), 0);
  EXPECT_FALSE(cron.HasStarted());
}

TEST_F(CronClockTest, StartAgainRestartsFromANewBoundary) {
  RunCounter runs;
  ASSERT_TRUE(cron.Add("every", "* * * * *", runs.job()).has_value());
  cron.Start();
  ASSERT_TRUE(clock->waitForSleeper(kNoon + 1min));
  clock->set(kNoon + 1min);
  EXPECT_EQ(runs.waitFor(1), 1);
  ASSERT_TRUE(clock->waitForSleeper(kNoon + 2min));

  clock->set(kNoon + 1min + 20s);
  cron.Start();
  EXPECT_FALSE(cron.HasStarted());  // waiting for its first boundary again
  ASSERT_TRUE(clock->waitForSleeper(kNoon + 2min));
  clock->set(kNoon + 2min);
  EXPECT_EQ(runs.waitFor(2), 2);
  EXPECT_TRUE(cron.HasStarted());
}

TEST_F(CronClockTest, SetIntervalRestartsAStartedSchedulerAndRefusesNonPositive) {
  clock->set(kNoon + 10s);
  cron.Start();
  ASSERT_TRUE(clock->waitForSleeper(kNoon + 1min));
  ASSERT_TRUE(cron.SetInterval(30s).has_value());
  EXPECT_TRUE(clock->waitForSleeper(kNoon + 30s));

  for (nanoseconds bad : {nanoseconds(0), nanoseconds(-1s)}) {
    Status st = cron.SetInterval(bad);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "cron interval must be positive");
  }
  EXPECT_TRUE(clock->waitForSleeper(kNoon + 30s));  // still the 30-second run
}

TEST_F(CronClockTest, SetIntervalLeavesAStoppedSchedulerStopped) {
  ASSERT_TRUE(cron.SetInterval(30s).has_value());
  EXPECT_FALSE(clock->waitForSleeper(kNoon + 30s, 0s));
  cron.Start();
  EXPECT_TRUE(clock->waitForSleeper(kNoon + 30s));
}

TEST_F(CronClockTest, DueTestsUseTheTimeZone) {
  ASSERT_TRUE(cron.SetTimezone("Asia/Tokyo").has_value());  // UTC+9 all year
  RunCounter tokyo;
  ASSERT_TRUE(cron.Add("tokyo", "1 21 * * *", tokyo.job()).has_value());
  cron.Start();
  ASSERT_TRUE(clock->waitForSleeper(kNoon + 1min));
  clock->set(kNoon + 1min);
  EXPECT_EQ(tokyo.waitFor(1), 1);
}

TEST(CronTimezoneTest, UnknownNamesAreRefused) {
  Cron c;
  Status st = c.SetTimezone("Mars/Olympus_Mons");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "unknown time zone \"Mars/Olympus_Mons\"");
  for (const char* name : {"UTC", "", "Europe/Berlin"}) {
    EXPECT_TRUE(c.SetTimezone(name).has_value()) << name;
  }
}

TEST_F(CronClockTest, APanickingJobIsLoggedAndRunsAgainAtItsNextTick) {
  // Entries are shared with the sink; the sink is put back however the test ends.
  struct Captured {
    std::mutex mu;
    std::condition_variable logged;
    std::vector<std::string> entries;
  };
  auto captured = std::make_shared<Captured>();
  struct SinkGuard {
    routine::PlainLogSink previous;
    ~SinkGuard() { routine::setPlainLogSink(std::move(previous)); }
  } guard{routine::setPlainLogSink([captured](std::string_view e) {
    std::lock_guard lock(captured->mu);
    captured->entries.emplace_back(e);
    captured->logged.notify_all();
  })};
  auto waitForEntries = [&](size_t n) {
    std::unique_lock lock(captured->mu);
    captured->logged.wait_for(lock, 10s, [&] { return captured->entries.size() >= n; });
    return captured->entries.size();
  };

  RunCounter attempts, other;
  auto attempt = attempts.job();
  ASSERT_TRUE(cron.Add("boom", "* * * * *", [attempt] {
                    attempt();
                    throw std::runtime_error("job failed");
                  }).has_value());
  ASSERT_TRUE(cron.Add("other", "* * * * *", other.job()).has_value());
  cron.Start();
  ASSERT_TRUE(clock->waitForSleeper(kNoon + 1min));
  clock->set(kNoon + 1min);
  ASSERT_EQ(waitForEntries(2), 2u);
  EXPECT_EQ(other.waitFor(1), 1);
  {
    std::lock_guard lock(captured->mu);
    EXPECT_EQ(captured->entries[0], "[FireAndForget] RECOVERED FROM PANIC: job failed");
    EXPECT_FALSE(captured->entries[1].empty());
    EXPECT_LE(captured->entries[1].size(), 2048u);
  }

  ASSERT_TRUE(clock->waitForSleeper(kNoon + 2min));
  EXPECT_TRUE(cron.HasStarted());
  clock->set(kNoon + 2min);
  EXPECT_EQ(attempts.waitFor(2), 2);
  EXPECT_EQ(waitForEntries(4), 4u);
  cron.Stop();
}

TEST(CronWallClockTest, StopBeforeTheFirstBoundaryReturnsAtOnce) {
  // On the real clock the first boundary is up to a minute away; Stop must
  // cut the wait short instead of waiting for it.
  Cron c;
  RunCounter runs;
  ASSERT_TRUE(c.Add("every", "* * * * *", runs.job()).has_value());
  ASSERT_TRUE(c.SetInterval(1h).has_value());
  c.Start();
  c.Stop();
  EXPECT_EQ(runs.count(), 0);
  EXPECT_FALSE(c.HasStarted());
}

}  // namespace
}  // namespace qs::cron
