// Worker threads run as batch work, so that the threads that move every
// request's bytes (and the caller's) keep preempting them, and never write
// a log batch themselves.

#include <sched.h>

#include <atomic>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/server/worker_pool.h"
#include "framework/tools/logger/batch_handler.h"
#include "framework/tools/logger/logger.h"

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

}  // namespace
}  // namespace qs::apis::server
