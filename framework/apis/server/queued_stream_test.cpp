// The stream queue's limit: it bounds the bytes waiting, not one message.

#include "framework/apis/server/queued_stream.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "framework/apis/server/chunk_framing.h"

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

TEST(QueuedStreamTest, ADirectWriteFramesEachMessageAsAChunk) {
  QueuedStream stream(1 << 20, std::chrono::seconds(1), [] {});
  std::string wire;
  long room = 1 << 20;
  stream.enableDirect(
      [&](std::string_view bytes) -> long {
        long n = std::min<long>(room, static_cast<long>(bytes.size()));
        wire.append(bytes.substr(0, static_cast<size_t>(n)));
        return n;
      },
      true);
  // Queued until the connection says it is idle.
  ASSERT_TRUE(stream.Send("early"));
  EXPECT_EQ(stream.take().bytes, "early");
  stream.markIdle();
  ASSERT_TRUE(stream.Send("hello"));
  ASSERT_TRUE(stream.Send(std::string(300, 'a')));
  EXPECT_EQ(wire, "5\r\nhello\r\n12c\r\n" + std::string(300, 'a') + "\r\n");

  // What the socket does not take goes to the connection, framed, ahead of
  // what is sent after it, which is queued bare.
  wire.clear();
  room = 4;
  ASSERT_TRUE(stream.Send("abcdefgh"));
  ASSERT_TRUE(stream.Send("next"));
  EXPECT_EQ(wire, "8\r\na");
  auto taken = stream.take();
  EXPECT_EQ(taken.raw, "bcdefgh\r\n");
  EXPECT_EQ(taken.bytes, "next");
  stream.end();
}

TEST(ChunkFramingTest, HeadsAndWholeChunks) {
  EXPECT_EQ(chunkHead(0), "0\r\n");
  EXPECT_EQ(chunkHead(0x1a2b), "1a2b\r\n");
  EXPECT_EQ(chunkHead(SIZE_MAX), "ffffffffffffffff\r\n");
  EXPECT_EQ(chunkFramed("hi"), "2\r\nhi\r\n");
  EXPECT_EQ(chunkFramed(std::string(16, 'z')), "10\r\n" + std::string(16, 'z') + "\r\n");
}

}  // namespace
}  // namespace qs::apis::server
