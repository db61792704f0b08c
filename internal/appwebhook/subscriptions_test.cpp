// The rules of an outbound declaration, in their order, and the send
// budget.

#include <gtest/gtest.h>

#include "internal/appwebhook/registrar.h"
#include "internal/appwebhook/subscriptions.h"

namespace tavix::appwebhook::subscriptions_test {

// A declaration that passes every rule outside hosted mode. The address is plain HTTP on loopback,
// so it also serves as the refused example once hosted is true.
Subscription valid() {
  Subscription s;
  s.ID = "orders-out";
  s.Provider = "standard-webhooks";
  s.Config = {"orders", {"create", "update"}, "http://127.0.0.1:9000/hook"};
  return s;
}

TEST(ValidateSubscription, RulesInOrder) {
  struct Case {
    std::function<void(Subscription&)> change;
    std::string error;
  };
  // Each row changes one field of valid(), and an empty error means it must pass. The row with
  // four events also repeats "create", yet expects the message about the count, which pins that
  // check before the one for duplicates.
  const std::vector<Case> cases = {
      {[](Subscription&) {}, ""},
      {[](Subscription& s) { s.ID = "1abc"; }, "invalid subscription id"},
      {[](Subscription& s) { s.Provider = "github"; }, "unsupported outbound provider \"github\""},
      {[](Subscription& s) { s.Config.Collection = "qs_webhooks"; }, "invalid source collection"},
      {[](Subscription& s) { s.Config.Collection = "QSC_x"; }, "invalid source collection"},
      {[](Subscription& s) { s.Config.Collection = "_internal"; }, "invalid source collection"},
      {[](Subscription& s) { s.Config.Events = {}; }, "events must contain 1-3 entries"},
      {[](Subscription& s) { s.Config.Events = {"create", "update", "delete", "create"}; },
       "events must contain 1-3 entries"},
      {[](Subscription& s) { s.Config.Events = {"created"}; }, "unsupported record event \"created\""},
      {[](Subscription& s) { s.Config.Events = {"update", "update"}; }, "duplicate record event \"update\""},
      {[](Subscription& s) { s.Config.URL = "http://example.com/"; },
       "HTTP destinations are allowed only on loopback in local development"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Subscription s = valid();
    cases[i].change(s);
    auto st = validateSubscription(s, false);
    if (cases[i].error.empty()) {
      EXPECT_TRUE(st) << i;
    } else {
      ASSERT_FALSE(st) << i;
      EXPECT_EQ(st.error().message(), cases[i].error) << i;
    }
  }
  // The declaration is the same one the first row accepts; only the hosted flag differs, and it
  // reaches nothing but the address check.
  auto hosted = validateSubscription(valid(), true);
  ASSERT_FALSE(hosted);
}

TEST(DecodeSubscriptionConfig, KeysWithoutCase) {
  auto c = decodeSubscriptionConfig(R"({"Collection":"orders","EVENTS":["create"],"url":"https://x.example/h"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Collection, "orders");
  EXPECT_EQ(c->Events, (std::vector<std::string>{"create"}));
  EXPECT_EQ(c->URL, "https://x.example/h");
  // Valid JSON of the wrong shape must fail too: a list in place of the object, then a single text
  // in place of the event list.
  EXPECT_FALSE(decodeSubscriptionConfig("[1]"));
  EXPECT_FALSE(decodeSubscriptionConfig(R"({"events":"create"})"));
}

TEST(SendBudget, BurstThenRefill) {
  Registrar r{std::weak_ptr<qs::core::App>()};
  // One second ahead, so that t0 is not earlier than any time the registrar noted when it was
  // built.
  const auto t0 = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int allowed = 0;
  // All 150 requests share one instant, so no refill can happen between them and the count shows
  // the burst size alone.
  for (int i = 0; i < 150; ++i) allowed += r.takeOutboundToken(t0) ? 1 : 0;
  EXPECT_EQ(allowed, 100);
  EXPECT_FALSE(r.takeOutboundToken(t0));
  // Ten tokens a second.
  allowed = 0;
  // Exactly one second later ten tokens are back, so ten of the twenty requests pass; the budget
  // does not jump back to 100.
  for (int i = 0; i < 20; ++i) allowed += r.takeOutboundToken(t0 + std::chrono::seconds(1)) ? 1 : 0;
  EXPECT_EQ(allowed, 10);
}

TEST(InFlight, OnePerSubscription) {
  Registrar r{std::weak_ptr<qs::core::App>()};
  EXPECT_TRUE(r.tryBeginSubscription("a"));
  EXPECT_FALSE(r.tryBeginSubscription("a"));
  EXPECT_TRUE(r.tryBeginSubscription("b"));
  // An empty id is refused on its first use, so the refusal can't come from an earlier delivery
  // still in flight.
  EXPECT_FALSE(r.tryBeginSubscription(""));
  // Ending "a" frees only that id for the next begin; without this call it would stay refused.
  r.endSubscription("a");
  EXPECT_TRUE(r.tryBeginSubscription("a"));
}

}  // namespace tavix::appwebhook::subscriptions_test
