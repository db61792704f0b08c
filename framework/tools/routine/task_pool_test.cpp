#include "framework/tools/routine/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "framework/tools/routine/wait_group.h"

namespace qs::routine {
namespace {

using namespace std::chrono_literals;

// Polls `cond` until it holds; gives up after a generous bound so a broken
// pool fails the test instead of hanging it.
template <class Cond>
bool eventually(Cond cond) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TaskPoolTest, QueuesTasksBeyondTheCapAndRunsThemLater) {
  TaskPool pool(TaskPool::Options{.maxThreads = 2, .idleTimeout = 10s});
  std::latch release(1);
  WaitGroup started, all;
  started.Add(2);
  all.Add(5);
  for (int i = 0; i < 2; ++i) {
    pool.Submit([&] {
      started.Done();
      release.wait();
      all.Done();
    });
  }
  started.Wait();  // both threads are busy
  for (int i = 0; i < 3; ++i) pool.Submit([&all] { all.Done(); });
  EXPECT_EQ(pool.threadCount(), 2u);
  EXPECT_EQ(pool.queuedCount(), 3u);
  release.count_down();
  all.Wait();
  EXPECT_EQ(pool.threadCount(), 2u);
}

TEST(TaskPoolTest, StartsAThreadPerTaskWhileIdleThreadsAreClaimed) {
  // Two tasks that wait for each other finish only when each has a thread.
  TaskPool pool(TaskPool::Options{.maxThreads = 4, .idleTimeout = 10s});
  std::latch both(2);
  WaitGroup wg;
  wg.Add(2);
  for (int i = 0; i < 2; ++i) {
    pool.Submit([&] {
      both.arrive_and_wait();
      wg.Done();
    });
  }
  wg.Wait();
}

TEST(TaskPoolTest, IdleThreadsExit) {
  TaskPool pool(TaskPool::Options{.maxThreads = 4, .idleTimeout = 1ms});
  WaitGroup wg;
  wg.Add(3);
  for (int i = 0; i < 3; ++i) pool.Submit([&wg] { wg.Done(); });
  wg.Wait();
  EXPECT_TRUE(eventually([&] { return pool.threadCount() == 0; }));
  // and the pool starts threads again afterwards
  wg.Add(1);
  pool.Submit([&wg] { wg.Done(); });
  wg.Wait();
}

TEST(TaskPoolTest, AThrowingTaskDoesNotStopItsThread) {
  TaskPool pool(TaskPool::Options{.maxThreads = 1, .idleTimeout = 10s});
  WaitGroup wg;
  wg.Add(1);
  pool.Submit([] { throw std::runtime_error("x"); });
  pool.Submit([&wg] { wg.Done(); });
  wg.Wait();
}

TEST(TaskPoolTest, DestructionDiscardsQueuedTasksAndWaitsForRunningOnes) {
  auto pool = std::make_unique<TaskPool>(TaskPool::Options{.maxThreads = 1, .idleTimeout = 10s});
  std::latch running(1), release(1);
  std::atomic<bool> firstDone{false}, secondRan{false}, secondDiscarded{false};
  pool->Submit([&] {
    running.count_down();
    release.wait();
    firstDone = true;
  });
  running.wait();
  pool->Submit([&] { secondRan = true; }, [&] { secondDiscarded = true; });

  std::jthread destroyer([&pool] { pool.reset(); });
  ASSERT_TRUE(eventually([&] { return secondDiscarded.load(); }));
  EXPECT_FALSE(firstDone.load());  // still running: the destructor waits for it
  release.count_down();
  destroyer.join();
  EXPECT_TRUE(firstDone.load());
  EXPECT_FALSE(secondRan.load());
}

}  // namespace
}  // namespace qs::routine
