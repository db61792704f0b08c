/*
 * Checks FireAndForget, WaitGroup and the plain log together, mostly by waiting on a group and
 * then reading what the background work left behind. Tests that read log entries create a
 * CapturedLog first, which swaps the process-wide sink for one that stores them in a vector. In
 * the background tests waiting comes before reading, because the group is counted down after the
 * work has run and its entries are written. The sink and the TZ variable are process-wide state,
 * so each is put back before the test that changed it ends.
 */
#include "framework/tools/routine/routine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/tools/routine/plain_log.h"
#include "framework/tools/routine/wait_group.h"

namespace qs::routine {
namespace {

using namespace std::chrono_literals;

// Captures plain-log entries for the life of the fixture.
class CapturedLog {
 public:
  CapturedLog() {
    // The sink captures this, so the object must stay where it is while installed. Each entry is
    // copied because the view does not own its text.
    previous_ = setPlainLogSink([this](std::string_view e) { entries_.emplace_back(e); });
  }
  // Runs before the members are destroyed, so no entry can reach entries_ once it is gone.
  ~CapturedLog() { setPlainLogSink(std::move(previous_)); }
  // Read only after the logging work is known to be done (a wait group).
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  PlainLogSink previous_;
  std::vector<std::string> entries_;
};

TEST(FireAndForgetTest, RunsEveryTaskAndCountsTheWaitGroupDown) {
  constexpr int kTasks = 200;  // more than the pool's thread cap
  std::atomic<int> ran{0};
  WaitGroup wg;
  for (int i = 0; i < kTasks; ++i) FireAndForget([&ran] { ran.fetch_add(1); }, &wg);
  wg.Wait();
  EXPECT_EQ(ran.load(), kTasks);
}

TEST(FireAndForgetTest, RunsWithoutAWaitGroup) {
  WaitGroup done;
  done.Add(1);
  // No group is passed, so the task itself has to signal that it ran.
  FireAndForget([&done] { done.Done(); });
  done.Wait();
}

TEST(FireAndForgetTest, ReleasesTheCapturesBeforeTheWaitGroupIsDone) {
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  WaitGroup wg;
  // After the move the task holds the one strong reference, so the weak pointer expires when the
  // captures are destroyed.
  FireAndForget([token = std::move(token)] {}, &wg);
  wg.Wait();
  EXPECT_TRUE(watch.expired());
}

struct PanicCase {
  const char* name;
  std::function<void()> fn;
  std::string value;
};

class FireAndForgetPanicTest : public testing::TestWithParam<PanicCase> {};

TEST_P(FireAndForgetPanicTest, LogsTheValueThenTheStackAndMarksTheGroupDone) {
  CapturedLog log;
  WaitGroup wg;
  FireAndForget(GetParam().fn, &wg);
  wg.Wait();
  ASSERT_EQ(log.entries().size(), 2u);
  EXPECT_EQ(log.entries()[0], "[FireAndForget] RECOVERED FROM PANIC: " + GetParam().value);
  EXPECT_FALSE(log.entries()[1].empty());
  EXPECT_LE(log.entries()[1].size(), 2048u);
}

// An empty std::function throws std::bad_function_call when called; its text differs between
// standard libraries, so the expected value is taken from what().
INSTANTIATE_TEST_SUITE_P(
    Values, FireAndForgetPanicTest,
    testing::Values(
        PanicCase{"StdException", [] { throw std::runtime_error("boom"); }, "boom"},
        PanicCase{"OtherValue", [] { throw 42; }, "unknown exception"},
        PanicCase{"EmptyFunction", nullptr, std::bad_function_call().what()}),
    [](const testing::TestParamInfo<PanicCase>& info) { return std::string(info.param.name); });

TEST(FireAndForgetTest, KeepsWorkingAfterAPanic) {
  CapturedLog log;
  WaitGroup wg;
  FireAndForget([] { throw std::runtime_error("first"); }, &wg);
  wg.Wait();
  std::atomic<bool> ran{false};
  FireAndForget([&ran] { ran = true; }, &wg);
  wg.Wait();
  EXPECT_TRUE(ran.load());
  // Both entries come from the first task; the second logs nothing.
  EXPECT_EQ(log.entries().size(), 2u);
}

TEST(WaitGroupTest, WaitReturnsWhenTheCountReachesZero) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0ns));  // nothing outstanding
  wg.Add(2);
  EXPECT_FALSE(wg.WaitFor(0ns));
  std::jthread a([&wg] { wg.Done(); });
  std::jthread b([&wg] { wg.Done(); });
  wg.Wait();
}

TEST(WaitGroupTest, RefusesANegativeCount) {
  WaitGroup wg;
  EXPECT_THROW(wg.Done(), std::logic_error);
  wg.Add(1);
  EXPECT_THROW(wg.Add(-2), std::logic_error);
  EXPECT_FALSE(wg.WaitFor(0ns));  // the failed Add changed nothing
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(0ns));
}

TEST(PlainLogTest, PrefixIsTheLocalDateAndTime) {
  const char* old = std::getenv("TZ");
  // Copied, because setenv may overwrite the string getenv points to.
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // 2024-05-01 13:04:05 UTC
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1714568645));
  EXPECT_EQ(plainLogPrefix(t), "2024/05/01 13:04:05 ");
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(PlainLogTest, GroupedEntriesReachTheSinkInOrder) {
  CapturedLog log;
  plainLog({"one", "two"});
  plainLog("three");
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"one", "two", "three"}));
}

}  // namespace
}  // namespace qs::routine
