/*
 * Checks the default client alone, without a broker or a real stream. The first tests cover
 * generated ids, the map of subscriptions with their options, prefix filtering and stored values.
 * The later ones use threads to show the hand-over: a send waits until a reader takes its message,
 * and a discard releases senders that no reader will serve. Threads are joined or futures awaited
 * before the final checks, so a send that never returned would show as a hang.
 */
#include "framework/tools/subscriptions/default_client.h"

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

// How long a test waits before it concludes that a send is blocked.
constexpr auto kSettle = 50ms;

// The texts in the map's own sorted order, so expected lists must be written sorted too.
std::vector<std::string> keys(const SubscriptionMap& m) {
  std::vector<std::string> out;
  for (const auto& kv : m) out.push_back(kv.first);
  return out;
}

TEST(NewDefaultClient, FreshRandomIdsOfLettersAndDigits) {
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto c = NewDefaultClient();
    std::string id = c->Id();
    EXPECT_EQ(id.size(), 40u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    // A set drops repeats, so a size of 20 at the end means no id came up twice.
    ids.insert(id);
    EXPECT_FALSE(c->IsDiscarded());
    EXPECT_TRUE(c->Subscriptions({}).empty());
  }
  EXPECT_EQ(ids.size(), 20u);
}

TEST(DefaultClient, SubscribeKeepsFullTextsWithTheirOptions) {
  DefaultClient c("c");
  const std::string withOptions = R"(posts/abc?options={"query":{"fields":"id"}})";
  // Four texts, of which the empty one is skipped and the second "posts" falls on the first,
  // leaving two.
  c.Subscribe({"posts", "", withOptions, "posts"});

  EXPECT_EQ(keys(c.Subscriptions({})), (std::vector<std::string>{"posts", withOptions}))
      << "empty texts skipped, duplicates held once";
  EXPECT_TRUE(c.HasSubscription("posts"));
  EXPECT_TRUE(c.HasSubscription(withOptions));
  EXPECT_FALSE(c.HasSubscription("posts/abc")) << "only the exact text counts";
  EXPECT_EQ(c.Subscriptions({})[withOptions].Query, (SubscriptionOptions::Values{{"fields", "id"}}));
  EXPECT_TRUE(c.Subscriptions({})["posts"].Query.empty());

  c.Subscribe({R"(posts?options={"query":{"a":"1"}})", "posts"});
  EXPECT_TRUE(c.Subscriptions({})["posts"].Query.empty()) << "re-subscribing replaces the options";

  c.Unsubscribe({"posts/abc"});
  EXPECT_TRUE(c.HasSubscription(withOptions)) << "the bare topic does not remove the one with options";
  // A text that is not held is passed over and does not stop the removal of the other.
  c.Unsubscribe({withOptions, "never-held"});
  EXPECT_FALSE(c.HasSubscription(withOptions));
  EXPECT_TRUE(c.HasSubscription("posts"));

  c.Subscribe({"a", "b"});
  c.Unsubscribe({});
  EXPECT_TRUE(c.Subscriptions({}).empty()) << "no arguments removes everything";
}

TEST(DefaultClient, SubscriptionsByPrefix) {
  DefaultClient c("c");
  c.Subscribe({"posts", "posts/abc", R"(posts/abc?options={"query":{}})", "posts/abcd", "posts/*",
               "postsx", "users/abc"});
  struct Case {
    std::vector<std::string> prefixes;
    std::vector<std::string> want;
  };
  // A trailing "?" picks one topic with or without options; a trailing "/" picks everything below
  // it. Results come in map order, so "posts" precedes "users/abc" although its prefix is given
  // second.
  const Case cases[] = {
      {{"posts/abc?"}, {"posts/abc", R"(posts/abc?options={"query":{}})"}},
      {{"posts?"}, {"posts"}},
      {{"posts/*?"}, {"posts/*"}},
      {{"posts/"}, {"posts/*", "posts/abc", R"(posts/abc?options={"query":{}})", "posts/abcd"}},
      {{"users/abc?", "posts?"}, {"posts", "users/abc"}},
      {{"nothing?"}, {}},
  };
  for (const Case& tc : cases) {
    // Names the failing case by its first prefix, so each case needs at least one.
    SCOPED_TRACE(tc.prefixes.front());
    EXPECT_EQ(keys(c.Subscriptions(tc.prefixes)), tc.want);
  }
}

TEST(DefaultClient, StoredValues) {
  DefaultClient c("c");
  EXPECT_TRUE(c.Get("ip").isNull());
  c.Set("ip", "127.0.0.1");
  c.Set("n", 3);
  EXPECT_EQ(c.Get("ip"), Any("127.0.0.1"));
  c.Set("ip", "::1");
  EXPECT_EQ(c.Get("ip"), Any("::1"));
  c.Unset("ip");
  // Removing a key that was never set does nothing.
  c.Unset("absent");
  EXPECT_TRUE(c.Get("ip").isNull());
  EXPECT_EQ(c.Get("n"), Any(3));
}

TEST(DefaultClient, SendReachesTheReaderAndWaitsForIt) {
  auto c = NewDefaultClient();
  std::atomic<bool> returned = false;
  std::thread sender([&] {
    c->Send({"posts", "{}"});
    returned = true;
  });
  std::this_thread::sleep_for(kSettle);
  // No reader has taken the message yet, so the sender must still be waiting.
  EXPECT_FALSE(returned);
  // Taking the message is what lets the sender return, so the join has to come after it.
  Received got = c->Channel().Receive();
  sender.join();
  EXPECT_EQ(got.message, (Message{"posts", "{}"}));
}

TEST(DefaultClient, DiscardReleasesABlockedSendAndSilencesLaterOnes) {
  auto c = NewDefaultClient();
  auto blocked = std::async(std::launch::async, [&] { c->Send({"lost", ""}); });
  // A timeout shows that the send is still waiting with no reader.
  EXPECT_EQ(blocked.wait_for(kSettle), std::future_status::timeout);
  c->Discard();
  blocked.get();  // returns without an error
  EXPECT_TRUE(c->IsDiscarded());
  c->Send({"after", ""});  // returns at once, nothing delivered
  c->Discard();
  // The released message was dropped from the queue, so the reader finds the end of the channel
  // and not "lost".
  EXPECT_EQ(c->Channel().Receive().status, ReceiveStatus::kClosed);
}

TEST(DefaultClient, DiscardRacingManySendsNeverHangs) {
  auto c = NewDefaultClient();
  std::vector<std::thread> senders;
  for (int i = 0; i < 16; ++i) senders.emplace_back([&] { c->Send({"m", ""}); });
  int taken = 0;
  // Each call waits for some sender, so four of the sixteen sends complete before the discard.
  for (int i = 0; i < 4; ++i) taken += c->Channel().Receive().hasMessage() ? 1 : 0;
  c->Discard();
  // The other twelve either wait in the channel or have yet to start; both kinds must return for
  // the joins to finish.
  for (auto& t : senders) t.join();
  EXPECT_EQ(taken, 4);
  // Closing emptied the queue, so no leftover message comes ahead of the closed status.
  EXPECT_EQ(c->Channel().TryReceive().status, ReceiveStatus::kClosed);
}

}  // namespace
}  // namespace qs::subscriptions
