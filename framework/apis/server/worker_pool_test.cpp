// Worker threads run as batch work, so that the threads that move every
// request's bytes (and the caller's) keep preempting them.

#include <sched.h>

#include <future>

#include <gtest/gtest.h>

#include "framework/apis/server/worker_pool.h"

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

}  // namespace
}  // namespace qs::apis::server
