// The stream queue's limit: it bounds the bytes waiting, not one message.

#include "framework/apis/server/queued_stream.h"

#include <string>

#include <gtest/gtest.h>

namespace qs::apis::server {
namespace {

TEST(QueuedStreamTest, AnEmptyQueueTakesAMessageLargerThanTheLimit) {
  int kicks = 0;
  QueuedStream stream(16, std::chrono::seconds(1), [&] { ++kicks; });
  const std::string large(1 << 20, 'x');
  ASSERT_TRUE(stream.Send(large));
  EXPECT_EQ(stream.Queued(), large.size());
  EXPECT_EQ(kicks, 1);

  // Nothing more while that backlog waits.
  EXPECT_FALSE(stream.Send("y"));
  EXPECT_EQ(stream.take().bytes, large);
  stream.drained();

  // Below the limit messages queue up behind each other as before.
  EXPECT_TRUE(stream.Send("0123456789"));
  EXPECT_TRUE(stream.Send("abcdef"));
  EXPECT_FALSE(stream.Send("g"));
  EXPECT_EQ(stream.take().bytes, "0123456789abcdef");

  stream.end();
  EXPECT_FALSE(stream.Send("z"));
}

}  // namespace
}  // namespace qs::apis::server
