// The background sender runs mails off the caller's thread from a bounded
// queue; a caller that needs an outcome waits a bounded time, and only a
// few callers wait at once.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/tools/mailer/background_sender.h"

namespace qs::mailer {
namespace {

// A latch the mails wait on, so the test decides when they finish.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(BackgroundSenderTest, RunsMailsOffTheCallerAndRefusesPastItsQueue) {
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  {
    BackgroundSender sender(2, 3);
    auto held = [&] {
      ++started;
      gate.pass();
      ++done;
    };
    // Two senders busy, then three queued: the sixth is refused at once,
    // and the caller never waited for any of them.
    ASSERT_TRUE(sender.Submit(held));
    ASSERT_TRUE(sender.Submit(held));
    for (int i = 0; i < 500 && started.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(started.load(), 2);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.Submit(held)) << i;
    Status refused = sender.Submit([&] { ++done; });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is(refused.error(), ErrMailQueueFull));
    EXPECT_EQ(done.load(), 0);
    gate.open();
    for (int i = 0; i < 500 && done.load() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(done.load(), 5);
    // A mail that throws does not take its sender with it.
    ASSERT_TRUE(sender.Submit([] { throw 1; }));
    ASSERT_TRUE(sender.Submit([&] { ++done; }));
    ASSERT_TRUE(sender.Submit([&] { ++done; }));
    for (int i = 0; i < 500 && done.load() < 7; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(done.load(), 7);
  }
}

TEST(MailOutcomeTest, ACallerTakesTheOutcomeOrGivesUp) {
  struct Case {
    const char* name;
    bool deliverFirst;
    bool abandon;
    bool expectHeard;
    bool expectTimeout;
  };
  const Case cases[] = {
      {"delivered before the wait", true, false, true, false},
      {"not delivered within the wait", false, false, false, true},
      {"nobody waits", true, true, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MailOutcome outcome;
    if (tc.abandon) outcome.abandon();
    bool heard = false;
    if (tc.deliverFirst) heard = outcome.deliver(fail("refused"));
    if (!tc.abandon) {
      Status st = outcome.take(std::chrono::milliseconds(20));
      ASSERT_FALSE(st);
      EXPECT_EQ(is(st.error(), ErrMailWaitTimeout), tc.expectTimeout);
      if (!tc.deliverFirst) heard = outcome.deliver(ok());
    }
    EXPECT_EQ(heard, tc.expectHeard);
  }
}

TEST(MailWaitSlotTest, OnlyAFewCallersWaitAtOnce) {
  std::vector<std::unique_ptr<MailWaitSlot>> slots;
  for (int i = 0; i < MailWaitSlot::kMaxWaiters; ++i) {
    slots.push_back(std::make_unique<MailWaitSlot>());
    EXPECT_TRUE(*slots.back());
  }
  {
    MailWaitSlot past;
    EXPECT_FALSE(past);
  }
  slots.pop_back();
  MailWaitSlot again;
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace qs::mailer
