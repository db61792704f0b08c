/*
 * Drives the queue with a scripted save function in place of the database and checks what was
 * written and warned. The tests use a zero retry delay and call drain() before reading results,
 * since writes happen on the queue's thread. Latches hold that thread inside a save where a test
 * needs an address to stay pending or the queue to stay full.
 */
#include "internal/control/waitlist_queue.h"

#include <latch>
#include <vector>

#include <gtest/gtest.h>

namespace tavix::control {
namespace {

// Records the writes and warnings of a queue; `failures` scripts the
// errors of the first writes.
struct QueueProbe {
  // Guards the three fields below, because the callbacks run on the queue's thread as well as on
  // the test's.
  std::mutex mu;
  std::vector<std::string> saved;
  std::vector<std::pair<std::string, std::string>> warnings;
  std::vector<qs::Status> script;

  WaitlistCaptureQueue::SaveFunc save() {
    return [this](const std::string& email) -> qs::Status {
      std::lock_guard lock(mu);
      // Each try is recorded before its scripted result, so saved counts failed tries too. An
      // empty script means success.
      saved.push_back(email);
      if (script.empty()) return qs::ok();
      auto st = script.front();
      script.erase(script.begin());
      return st;
    };
  }
  WaitlistCaptureQueue::WarnFunc warn() {
    return [this](std::string_view message, std::string_view email) {
      std::lock_guard lock(mu);
      warnings.emplace_back(message, email);
    };
  }
};

TEST(WaitlistCaptureQueue, WritesTrimmedAddressesOnceWhilePending) {
  QueueProbe probe;
  std::latch release(1);
  auto save = probe.save();
  // The latch keeps the first save blocked, so the first address is surely still pending when the
  // second arrives.
  WaitlistCaptureQueue queue(8, [&](const std::string& email) {
    release.wait();
    return save(email);
  }, probe.warn(), std::chrono::milliseconds(0));
  EXPECT_TRUE(queue.enqueue("  Ann@Example.com "));
  EXPECT_TRUE(queue.enqueue("ann@example.com")) << "pending in another case: accepted, not queued";
  EXPECT_FALSE(queue.enqueue("   "));
  release.count_down();
  queue.drain();
  EXPECT_EQ(probe.saved, std::vector<std::string>{"Ann@Example.com"});
  EXPECT_TRUE(probe.warnings.empty());
}

TEST(WaitlistCaptureQueue, RetriesAndGivesUpAfterFiveTries) {
  QueueProbe probe;
  // Four errors use up the script, so the fifth and last try succeeds and no warning is due.
  probe.script = {qs::fail("locked"), qs::fail("locked"), qs::fail("locked"), qs::fail("locked")};
  {
    WaitlistCaptureQueue queue(8, probe.save(), probe.warn(), std::chrono::milliseconds(0));
    EXPECT_TRUE(queue.enqueue("retry@example.com"));
    queue.drain();
  }
  EXPECT_EQ(probe.saved.size(), 5u) << "four failures, then the write that succeeds";
  EXPECT_TRUE(probe.warnings.empty());

  QueueProbe failing;
  // Five errors match kAttempts, so no try is left and the address is warned about once.
  failing.script = std::vector<qs::Status>(5, qs::fail("disk I/O error"));
  WaitlistCaptureQueue queue(8, failing.save(), failing.warn(), std::chrono::milliseconds(0));
  EXPECT_TRUE(queue.enqueue("gone@example.com"));
  queue.drain();
  EXPECT_EQ(failing.saved.size(), 5u);
  ASSERT_EQ(failing.warnings.size(), 1u);
  EXPECT_EQ(failing.warnings[0], (std::pair<std::string, std::string>{"waitlist capture failed after retries",
                                                                       "gone@example.com"}));
}

TEST(WaitlistCaptureQueue, AGivenUpAddressIsLoggedCutToTheLongestAddress) {
  // The suffix is 12 bytes, so 242 letters make exactly 254, which must be logged whole. The huge
  // address is cut to 254 bytes plus three dots.
  const std::string longest = std::string(254 - 12, 'l') + "@example.com";
  const std::string huge = std::string(100000, 'h') + "@example.com";
  struct Case {
    std::string email;
    std::string logged;
  };
  const Case cases[] = {
      {longest, longest},
      {huge, huge.substr(0, 254) + "..."},
  };
  for (const auto& c : cases) {
    QueueProbe probe;
    probe.script = std::vector<qs::Status>(5, qs::fail("validation_is_email"));
    WaitlistCaptureQueue queue(8, probe.save(), probe.warn(), std::chrono::milliseconds(0));
    EXPECT_TRUE(queue.enqueue(c.email));
    queue.drain();
    ASSERT_EQ(probe.warnings.size(), 1u) << c.email.size();
    EXPECT_EQ(probe.warnings[0].second, c.logged) << c.email.size();
  }
}

TEST(WaitlistCaptureQueue, AnAddressAlreadyListedIsWrittenAfterOneTry) {
  QueueProbe probe;
  // The error text is matched in lower case, so this one ends the tries as if written: one save,
  // no warning.
  probe.script = {qs::fail("UNIQUE constraint failed: waitlist.email")};
  WaitlistCaptureQueue queue(8, probe.save(), probe.warn(), std::chrono::milliseconds(0));
  EXPECT_TRUE(queue.enqueue("dup@example.com"));
  queue.drain();
  EXPECT_EQ(probe.saved.size(), 1u);
  EXPECT_TRUE(probe.warnings.empty());
}

TEST(WaitlistCaptureQueue, AFullQueueDropsWithOneWarning) {
  QueueProbe probe;
  std::latch release(1);
  std::latch taken(1);
  auto save = probe.save();
  WaitlistCaptureQueue queue(2, [&](const std::string& email) {
    // Only the first address counts down, because the latch starts at one and must not be lowered
    // past zero.
    if (email == "a@example.com") taken.count_down();
    release.wait();
    return save(email);
  }, probe.warn(), std::chrono::milliseconds(0));
  // The first is taken by the thread (which then waits), two more fill the
  // queue; every further address is dropped.
  EXPECT_TRUE(queue.enqueue("a@example.com"));
  // Without this wait the first address could still fill one of the two places, and the third
  // would be refused.
  taken.wait();
  EXPECT_TRUE(queue.enqueue("b@example.com"));
  EXPECT_TRUE(queue.enqueue("c@example.com"));
  EXPECT_FALSE(queue.enqueue("probe@example.com"));
  EXPECT_FALSE(queue.enqueue("d@example.com"));
  EXPECT_FALSE(queue.enqueue("e@example.com"));
  release.count_down();
  queue.drain();
  {
    std::lock_guard lock(probe.mu);
    // The first drop starts a 60-second silence, so the two that follow it add no warning.
    ASSERT_EQ(probe.warnings.size(), 1u);
    EXPECT_EQ(probe.warnings[0].first, "waitlist capture queue saturated; dropping best-effort captures");
  }
  EXPECT_TRUE(queue.enqueue("d@example.com")) << "a dropped address is not left pending";
  queue.drain();
}

}  // namespace
}  // namespace tavix::control
