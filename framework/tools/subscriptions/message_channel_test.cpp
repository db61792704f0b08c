/*
 * Runs the unbuffered channel from both ends: sends that block until they are read, and readers
 * that block, time out, stop or poll through a waker. Each test builds its own channel, so no
 * state passes between tests. To show that a call is blocked, a test waits kChannelSettle, checks
 * that nothing has returned, and only then releases the call from the other end.
 */
#include "framework/tools/subscriptions/message_channel.h"

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qs::subscriptions {
namespace {

using namespace std::chrono_literals;

// Long enough for a wrongly returning sender to have returned.
constexpr auto kChannelSettle = 50ms;

TEST(MessageChannel, SendWaitsUntilTheReaderTakesTheMessage) {
  MessageChannel ch;
  std::atomic<bool> returned = false;
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send({"a", "1"}));
    // Set only after Send has come back, so reading false after the pause means the sender has not
    // got past Send.
    returned = true;
  });
  std::this_thread::sleep_for(kChannelSettle);
  EXPECT_FALSE(returned) << "no buffer: the send must still wait";
  Received got = ch.Receive();
  ASSERT_EQ(got.status, ReceiveStatus::kMessage);
  EXPECT_EQ(got.message, (Message{"a", "1"}));
  // The join has to come before the last check: Receive can return while the sender thread has yet
  // to store the flag.
  sender.join();
  EXPECT_TRUE(returned);
}

TEST(MessageChannel, ReaderWaitsForALaterSender) {
  MessageChannel ch;
  // std::launch::async forces a thread of its own; a deferred call would not start before get(),
  // and wait_for would report deferred instead of timeout.
  auto reader = std::async(std::launch::async, [&] { return ch.Receive(); });
  EXPECT_EQ(reader.wait_for(kChannelSettle), std::future_status::timeout);
  EXPECT_TRUE(ch.Send({"late", ""}));
  Received got = reader.get();
  EXPECT_EQ(got.status, ReceiveStatus::kMessage);
  EXPECT_EQ(got.message.Name, "late");
}

TEST(MessageChannel, CloseFailsWaitingAndLaterSendsSilently) {
  MessageChannel ch;
  auto waiting = std::async(std::launch::async, [&] { return ch.Send({"dropped", ""}); });
  // If the thread is slow and reaches Send only after the close, the result is still false, so bad
  // timing cannot fail this test.
  EXPECT_EQ(waiting.wait_for(kChannelSettle), std::future_status::timeout);
  ch.Close();
  EXPECT_FALSE(waiting.get()) << "a close releases the blocked sender";
  EXPECT_FALSE(ch.Send({"after", ""})) << "a send after close returns at once";
  ch.Close();  // a second close is harmless
  EXPECT_TRUE(ch.IsClosed());
  EXPECT_EQ(ch.Receive().status, ReceiveStatus::kClosed) << "dropped messages are not delivered";
  EXPECT_EQ(ch.TryReceive().status, ReceiveStatus::kClosed);
}

TEST(MessageChannel, CloseWakesABlockedReader) {
  MessageChannel ch;
  auto reader = std::async(std::launch::async, [&] { return ch.Receive(); });
  EXPECT_EQ(reader.wait_for(kChannelSettle), std::future_status::timeout);
  ch.Close();
  EXPECT_EQ(reader.get().status, ReceiveStatus::kClosed);
}

TEST(MessageChannel, ReaderStopsOnItsTokenOrDeadline) {
  MessageChannel ch;
  std::stop_source stop;
  auto reader = std::async(std::launch::async, [&] { return ch.Receive(stop.get_token()); });
  EXPECT_EQ(reader.wait_for(kChannelSettle), std::future_status::timeout);
  stop.request_stop();
  EXPECT_EQ(reader.get().status, ReceiveStatus::kStopped);

  EXPECT_EQ(ch.ReceiveFor(1ms).status, ReceiveStatus::kTimedOut);
  std::stop_source stopped;
  stopped.request_stop();
  // A token triggered before the call must end the wait at once; with a one-hour timeout a missed
  // stop shows up as a hang.
  EXPECT_EQ(ch.ReceiveFor(1h, stopped.get_token()).status, ReceiveStatus::kStopped);
  EXPECT_EQ(ch.TryReceive().status, ReceiveStatus::kEmpty);
}

TEST(MessageChannel, WaitingMessageWinsOverAStoppedToken) {
  MessageChannel ch;
  std::thread sender([&] { EXPECT_TRUE(ch.Send({"n", ""})); });
  std::stop_source stopped;
  stopped.request_stop();
  Received got;
  do {
    // Each call gives kStopped until the send is queued. The first call that finds it must return
    // the message although the stop is still requested.
    got = ch.ReceiveFor(1h, stopped.get_token());
  } while (got.status == ReceiveStatus::kStopped);  // until the sender is queued
  EXPECT_EQ(got.status, ReceiveStatus::kMessage);
  EXPECT_EQ(got.message.Name, "n");
  sender.join();
}

TEST(MessageChannel, WakerServesAReaderWithoutABlockingWait) {
  MessageChannel ch;
  std::atomic<int> wakes = 0;
  std::vector<std::string> taken;
  std::mutex takenMu;
  // Runs on the sending thread, inside Send, and takes the message there, so this single thread
  // can both send and read. That works because the waker is called outside the channel's lock,
  // which TryReceive needs.
  ch.SetWaker([&] {
    ++wakes;
    Received got = ch.TryReceive();  // as an async writer would, once scheduled
    if (got.hasMessage()) {
      std::lock_guard lock(takenMu);
      taken.push_back(got.message.Name);
    }
  });
  EXPECT_EQ(wakes, 0) << "nothing to read yet";
  EXPECT_TRUE(ch.Send({"x", ""}));
  EXPECT_TRUE(ch.Send({"y", ""}));
  EXPECT_EQ(taken, (std::vector<std::string>{"x", "y"}));
  ch.Close();
  EXPECT_EQ(wakes, 3) << "one wake per send and one for the close";
}

TEST(MessageChannel, SetWakerCallsAtOnceWhenASenderAlreadyWaits) {
  MessageChannel ch;
  std::atomic<bool> queued = false;
  ch.SetWaker([&] { queued = true; });
  std::thread sender([&] { EXPECT_TRUE(ch.Send({"early", ""})); });
  while (!queued) std::this_thread::yield();
  // The sender has made its one wake call; only SetWaker can call this one.
  bool calledAtOnce = false;
  ch.SetWaker([&] { calledAtOnce = true; });
  EXPECT_TRUE(calledAtOnce);
  // Removing the waker leaves the queued send alone: the blocking Receive below still finds it.
  ch.SetWaker({});
  EXPECT_EQ(ch.Receive().message.Name, "early");
  sender.join();
}

TEST(MessageChannel, EveryMessageOfManySendersIsTakenExactlyOnce) {
  MessageChannel ch;
  constexpr int kSenders = 8, kEach = 50;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      // Names do not repeat across senders: sender 2 sends 100 to 149, and all eight together 0 to
      // 399.
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(ch.Send({std::to_string(s * kEach + i), ""}));
    });
  }
  std::set<std::string> seen;
  // Takes as many messages as are sent, 8 * 50 = 400. A send returns only once it is read, so with
  // fewer reads a sender would stay blocked and its join would hang.
  for (int n = 0; n < kSenders * kEach; ++n) {
    Received got = ch.Receive();
    ASSERT_EQ(got.status, ReceiveStatus::kMessage);
    EXPECT_TRUE(seen.insert(got.message.Name).second) << "duplicate " << got.message.Name;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kSenders * kEach));
  EXPECT_EQ(ch.TryReceive().status, ReceiveStatus::kEmpty);
}

}  // namespace
}  // namespace qs::subscriptions
