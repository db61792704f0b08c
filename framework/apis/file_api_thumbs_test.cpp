/*
 * Checks how the thumbnail generator shares runs by key, caps parallel runs, bounds the wait for a
 * worker and reads its limits from the environment. The threaded tests park work on a latch, which
 * keeps a run in flight for as long as a check needs it, and poll until the awaited state is
 * reached before they go on.
 */
#include "framework/apis/file_api_thumbs.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"

namespace qs::apis {
namespace {

using testing::eventually;

TEST(ThumbGeneratorTest, ConcurrentCallsForOneKeyShareOneRun) {
  thumbGenerator gen(4, std::chrono::seconds(60));
  std::atomic<int> runs{0};
  // Keeps the first run in flight until the second caller has attached; if it ended sooner, the
  // second call would start its own run and runs would be 2.
  std::latch release(1);
  auto work = [&]() -> Status {
    ++runs;
    release.wait();
    return fail("decoder said no");
  };

  Status first = ok();
  Status second = ok();
  std::jthread a([&] { first = gen.run("c/r/thumbs_a.png/100x100_a.png", {}, work); });
  ASSERT_TRUE(eventually([&] { return gen.sharers("c/r/thumbs_a.png/100x100_a.png") == 1; }));
  std::jthread b([&] { second = gen.run("c/r/thumbs_a.png/100x100_a.png", {}, work); });
  ASSERT_TRUE(eventually([&] { return gen.sharers("c/r/thumbs_a.png/100x100_a.png") == 2; }));
  release.count_down();
  a.join();
  b.join();

  EXPECT_EQ(runs.load(), 1);
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error().message(), "decoder said no");
  EXPECT_EQ(second.error().message(), "decoder said no");  // the failure is shared too

  // Once finished, the next call for the key runs again.
  EXPECT_EQ(gen.sharers("c/r/thumbs_a.png/100x100_a.png"), 0U);
  EXPECT_TRUE(gen.run("c/r/thumbs_a.png/100x100_a.png", {}, [&]() -> Status {
    ++runs;
    return ok();
  }));
  EXPECT_EQ(runs.load(), 2);
}

TEST(ThumbGeneratorTest, AtMostTheWorkerCountRunsAtOnce) {
  thumbGenerator gen(2, std::chrono::seconds(60));
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> finished{0};
  std::latch release(1);
  auto work = [&]() -> Status {
    const int now = ++running;
    int seen = most.load();
    // A failed exchange reloads seen, so the loop ends once another thread has stored a value at
    // least as high: with now 1 and most already 2, nothing is written.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    release.wait();
    --running;
    ++finished;
    return ok();
  };
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    // Four different keys rule out sharing, so only the worker count can hold a run back. i is
    // copied because the loop goes on changing it.
    threads.emplace_back([&, i] { EXPECT_TRUE(gen.run("key" + std::to_string(i), {}, work)); });
  }
  ASSERT_TRUE(eventually([&] { return running.load() == 2; }));
  // Give the other two a chance to (wrongly) start.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(running.load(), 2);
  release.count_down();
  // Destroying the jthreads joins them, so the four runs are over before the counts are read.
  threads.clear();
  EXPECT_EQ(finished.load(), 4);
  EXPECT_EQ(most.load(), 2);
}

TEST(ThumbGeneratorTest, WaitingForAWorkerIsBounded) {
  thumbGenerator gen(1, std::chrono::milliseconds(50));
  std::latch release(1);
  std::atomic<bool> holding{false};
  std::jthread holder([&] {
    EXPECT_TRUE(gen.run("held", {}, [&]() -> Status {
      holding = true;
      release.wait();
      return ok();
    }));
  });
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  bool ran = false;
  // Another key, so that this call needs a worker of its own instead of joining the held run.
  auto waited = gen.run("other", {}, [&]() -> Status {
    ran = true;
    return ok();
  });
  ASSERT_FALSE(waited);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(is(waited.error(), ErrDeadlineExceeded)) << waited.error().message();

  // A request that goes away stops waiting too.
  std::stop_source gone;
  gone.request_stop();
  // The only worker is still held, so the call cannot start its work and ends through the stop
  // request.
  auto canceled = gen.run("other", gone.get_token(), [] { return ok(); });
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(is(canceled.error(), ErrCanceled));
  // The holder's destructor joins its thread, which can end only once the latch is open.
  release.count_down();
}

TEST(ThumbGeneratorTest, LimitsFromTheEnvironment) {
  const int64_t defaultWorkers = static_cast<int64_t>(std::thread::hardware_concurrency()) + 2;
  struct Case {
    const char* workers;  // null: unset
    const char* wait;
    int64_t wantWorkers;
    int64_t wantWaitSeconds;
  };
  // Zero, negative, fractional and non-numeric values give the defaults, and so does a 7 with a
  // space in front.
  const Case cases[] = {
      {nullptr, nullptr, defaultWorkers, 60}, {"3", "5", 3, 5},         {"0", "0", defaultWorkers, 60},
      {"-2", "-1", defaultWorkers, 60},       {"x", "1.5", defaultWorkers, 60}, {"", " 7", defaultWorkers, 60},
  };
  for (const auto& c : cases) {
    if (c.workers) {
      setenv("QS_THUMBS_MAX_WORKERS", c.workers, 1);
    } else {
      unsetenv("QS_THUMBS_MAX_WORKERS");
    }
    if (c.wait) {
      setenv("QS_THUMBS_MAX_WAIT", c.wait, 1);
    } else {
      unsetenv("QS_THUMBS_MAX_WAIT");
    }
    EXPECT_EQ(thumbWorkersFromEnv(), c.wantWorkers) << (c.workers ? c.workers : "unset");
    EXPECT_EQ(thumbMaxWaitFromEnv(), std::chrono::seconds(c.wantWaitSeconds)) << (c.wait ? c.wait : "unset");
  }
  unsetenv("QS_THUMBS_MAX_WORKERS");
  unsetenv("QS_THUMBS_MAX_WAIT");
}

}  // namespace
}  // namespace qs::apis
