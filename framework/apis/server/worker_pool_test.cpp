// Worker threads run as batch work, so that the threads that move every
// request's bytes (and the caller's) keep preempting them, and never write
// a log batch themselves.

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/server/worker_pool.h"
#include "framework/tools/logger/batch_handler.h"
#include "framework/tools/logger/logger.h"
#include "framework/tools/routine/blocking_region.h"
#include "framework/tools/routine/thread_cpu_time.h"

namespace qs::apis::server {
namespace {

TEST(WorkerPoolTest, HandlersRunAsBatchThreadsAndTheRestStaysAsItWas) {
  const int before = sched_getscheduler(0);
  WorkerPool pool(2);
  std::promise<int> policy;
  pool.submit([&] { policy.set_value(sched_getscheduler(0)); });
  EXPECT_EQ(policy.get_future().get(), SCHED_BATCH);
  EXPECT_EQ(sched_getscheduler(0), before);
}

// A handler that fills a log batch does not write it: the log store, slow
// or stuck, never holds a request.
TEST(WorkerPoolTest, AHandlerNeverWritesTheLogStoreItself) {
  std::atomic<int> written{0};
  logger::BatchOptions options;
  options.BatchSize = 1;
  options.WriteFunc = [&](std::vector<logger::Log> logs) -> Status {
    written += static_cast<int>(logs.size());
    return ok();
  };
  auto handler = logger::NewBatchHandler(std::move(options));
  const logger::Logger log(handler);
  WorkerPool pool(1);
  std::promise<int> seen;
  pool.submit([&] {
    log.Info("from a handler");
    seen.set_value(written.load());
  });
  EXPECT_EQ(seen.get_future().get(), 0) << "the full batch waits for the flush";
  EXPECT_EQ(handler->bufferedCount(), 1u);
  log.Info("from another thread");
  EXPECT_EQ(written.load(), 2) << "a thread outside the pool writes the batch it fills";
}

// A gate that tasks wait at, with a generous bound so that a pool that
// never runs the task opening it fails the test instead of hanging it.
class Gate {
 public:
  bool waitOpen() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Tasks waiting in blocking regions (writes waiting for their sync) hold
// none of the pool's threads: with every thread of a pool of two waiting,
// the task that ends their wait still runs, and so do others; outside the
// regions no more than two run at once.
TEST(WorkerPoolTest, TasksWaitingInBlockingRegionsHoldNoneOfThePoolsThreads) {
  WorkerPool pool(2, std::chrono::microseconds(50), 8);
  constexpr int kWaiting = 6, kOthers = 20;
  Gate gate;
  std::atomic<int> timedOut{0}, running{0}, mostRunning{0}, othersDone{0};
  std::promise<void> allWaiting, othersFinished;
  std::atomic<int> waiting{0};
  for (int i = 0; i < kWaiting; ++i) {
    pool.submit([&] {
      routine::BlockingRegion region;
      if (++waiting == kWaiting) allWaiting.set_value();
      if (!gate.waitOpen()) ++timedOut;
    });
  }
  ASSERT_EQ(allWaiting.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a waiting task held a thread the next one needed";
  for (int i = 0; i < kOthers; ++i) {
    pool.submit([&] {
      const int now = ++running;
      int seen = mostRunning.load();
      while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --running;
      if (++othersDone == kOthers) othersFinished.set_value();
    });
  }
  EXPECT_EQ(othersFinished.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_LE(mostRunning.load(), 2);
  EXPECT_LE(pool.startedThreads(), 2 + 8);
  gate.open();
  EXPECT_TRUE(pool.waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(timedOut.load(), 0);
}

// A pool of one thread and one spare, both taken by two tasks of one
// client ("10.0.0.1") that wait in blocking regions until the gate opens:
// requests stuck behind others' work.
struct StuckFlood {
  Gate gate;
  std::atomic<int> waiting{0}, timedOut{0};
  std::promise<void> bothWaiting;
  WorkerPool pool{1, std::chrono::microseconds(50), 1};  // last: its threads end before the rest goes

  void stuck() {
    routine::BlockingRegion region;
    if (++waiting == 2) bothWaiting.set_value();
    if (!gate.waitOpen()) ++timedOut;
  }
  // Submits the two and returns once both wait.
  [[nodiscard]] bool start() {
    for (int i = 0; i < 2; ++i) pool.submit("10.0.0.1", [this] { stuck(); });
    return bothWaiting.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  // Lets every stuck task end; whether the pool then went idle.
  [[nodiscard]] bool finish() {
    gate.open();
    return pool.waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  }
};

// Every thread, the spare ones too, taken by one client's tasks waiting in
// blocking regions: another client's task, with nothing else in progress,
// still gets a thread and runs; the waiting client's further task gets
// none of its own.
TEST(WorkerPoolTest, TasksStuckWaitingDoNotKeepAnotherClientFromTheThreads) {
  StuckFlood flood;
  ASSERT_TRUE(flood.start());
  ASSERT_EQ(flood.pool.startedThreads(), 2);
  std::promise<void> otherRan;
  std::atomic<bool> floodRan{false};
  flood.pool.submit("10.0.0.1", [&] { floodRan = true; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(floodRan.load());
  EXPECT_EQ(flood.pool.startedThreads(), 2);
  flood.pool.submit("10.0.0.2", [&] { otherRan.set_value(); });
  EXPECT_EQ(otherRan.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the other client's task waited for the stuck ones";
  EXPECT_EQ(flood.pool.startedThreads(), 3);
  EXPECT_TRUE(flood.finish());
  EXPECT_TRUE(floodRan.load());
  EXPECT_EQ(flood.timedOut.load(), 0);
}

// The thread past the spare ones that served a client with nothing in
// progress does not go on to the flood's next task once that client's task
// ends: it stays for the next such client, so that the flood, whose first
// tasks each had nothing in progress, cannot keep those threads for good.
TEST(WorkerPoolTest, ThreadsPastTheSpareOnesStayForClientsWithNothingInProgress) {
  StuckFlood flood;
  ASSERT_TRUE(flood.start());
  std::atomic<bool> floodRan{false};
  flood.pool.submit("10.0.0.1", [&] {
    floodRan = true;
    flood.stuck();
  });
  std::promise<void> secondRan, thirdRan;
  flood.pool.submit("10.0.0.2", [&] { secondRan.set_value(); });
  ASSERT_EQ(secondRan.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(flood.pool.startedThreads(), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(floodRan.load()) << "the thread past the spare ones went on to the flood";
  flood.pool.submit("10.0.0.3", [&] { thirdRan.set_value(); });
  EXPECT_EQ(thirdRan.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "another client with nothing in progress waited for the flood";
  EXPECT_TRUE(flood.finish());
  EXPECT_TRUE(floodRan.load());
  EXPECT_EQ(flood.timedOut.load(), 0);
}

// One client's flood neither takes every thread nor keeps another client's
// task waiting: while another client is served, a client runs at most two
// of a pool of four at once, a free thread takes the other client's next
// task at once, and the flooding one, which used more, is refused past
// twice the pool's size of tasks waiting.
TEST(WorkerPoolTest, OneClientsFloodLeavesAThreadForAnotherClient) {
  WorkerPool pool(4);
  // The flooding client has used the pool before: a task that takes a
  // few milliseconds of CPU.
  pool.submit("10.0.0.1", [] {
    const auto until = routine::threadCpuTime() + std::chrono::milliseconds(3);
    while (routine::threadCpuTime() < until) {
    }
  });
  ASSERT_TRUE(pool.waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  // The other client is being served (alone, the flooding one would take
  // every thread nobody else uses).
  Gate otherGate;
  std::promise<void> otherStarted;
  pool.submit("10.0.0.2", [&] {
    otherStarted.set_value();
    (void)otherGate.waitOpen();
  });
  ASSERT_EQ(otherStarted.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Gate gate;
  std::atomic<int> running{0}, mostRunning{0}, timedOut{0};
  std::atomic<bool> told{false};
  std::promise<void> twoRunning;
  constexpr int kFlood = 2 + 8;  // two run, eight wait (the bound)
  for (int i = 0; i < kFlood; ++i) {
    pool.submit("10.0.0.1", [&] {
      const int now = ++running;
      int seen = mostRunning.load();
      while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
      }
      if (now == 2 && !told.exchange(true)) twoRunning.set_value();
      if (!gate.waitOpen()) ++timedOut;
      --running;
    });
  }
  ASSERT_EQ(twoRunning.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::promise<void> otherRan;
  pool.submit("10.0.0.2", [&] {
    otherRan.set_value();
    (void)otherGate.waitOpen();
  });
  EXPECT_EQ(otherRan.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the other client's task waited behind the flood";
  EXPECT_FALSE(pool.admits("10.0.0.1")) << "past its bound while another client runs";
  EXPECT_TRUE(pool.admits("10.0.0.2"));
  EXPECT_TRUE(pool.admits("10.0.0.3"));
  EXPECT_TRUE(pool.admits("")) << "the server's own work";
  otherGate.open();
  gate.open();
  EXPECT_TRUE(pool.waitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(mostRunning.load(), 2);
  EXPECT_EQ(timedOut.load(), 0);
}

}  // namespace
}  // namespace qs::apis::server
