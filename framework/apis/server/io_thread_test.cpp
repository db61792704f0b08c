// The I/O thread's batched hand-over: work posted from other threads
// before the thread comes round runs in one pass, in order.

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/server/session.h"

namespace qs::apis::server {
namespace {

TEST(IoThreadTest, WorkPostedBeforeThePassRunsAsOneBatchInOrder) {
  IoThread io;
  std::vector<int> ran;
  std::thread poster([&] {
    for (int i = 0; i < 1000; ++i) io.runSoon([&ran, i] { ran.push_back(i); });
  });
  poster.join();
  // One handler for the thousand.
  EXPECT_EQ(io.ctx.run(), 1U);
  ASSERT_EQ(ran.size(), 1000U);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
  // Work posted afterwards starts a new batch.
  io.ctx.restart();
  io.runSoon([&ran] { ran.push_back(-1); });
  EXPECT_EQ(io.ctx.run(), 1U);
  EXPECT_EQ(ran.back(), -1);
}

TEST(IoThreadTest, WorkPostedByABatchRunsInTheNextOne) {
  IoThread io;
  std::vector<int> ran;
  for (int round = 0; round < 3; ++round) {
    io.runSoon([&io, &ran, round] {
      ran.push_back(round * 10);
      io.runSoon([&ran, round] { ran.push_back(round * 10 + 1); });
      ran.push_back(round * 10 + 2);
    });
    // The batch, then the one its task posted.
    EXPECT_EQ(io.ctx.run(), 2U);
    io.ctx.restart();
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 2, 1, 10, 12, 11, 20, 22, 21}));
}

}  // namespace
}  // namespace qs::apis::server
