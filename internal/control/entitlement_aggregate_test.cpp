/*
 * Checks how Stripe subscription rows are folded into one account's plan, quotas and billing
 * state, and how the stored event ledger rejects bad or repeated input. The helpers build in
 * layers: a price item goes into a snapshot, the snapshot is encoded into a ledger row, and rows
 * go to the fold together with a client configured from an environment list. The fold takes its
 * clock as an argument, so grace and expiry are tested against a fixed instant instead of real
 * time. Later tests write a fold result onto a user record and exercise snapshot validation, price
 * identity, event replay and pending checkouts.
 */
#include <gtest/gtest.h>

#include "framework/core/collection.h"
#include "internal/control/billing_ledger.h"
#include "internal/control/rfc3339.h"

namespace tavix::control {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// This instant is 2027-01-15T08:00:00Z, one hour after the default sync time that row() stores. It
// must stay equal to kFoldNowSeconds, because fixtures are built from the number while the fold is
// given the time point.
const Time kFoldNow = Time(std::chrono::seconds(1'800'000'000));
const int64_t kFoldNowSeconds = 1'800'000'000;

// Builds a client with two app tiers, launch with 3 apps and grow with 5, and two relay prices in
// one comma-separated entry. No crons setting is given, which AppliedToTheAccount depends on.
std::shared_ptr<const stripeClient> client(std::vector<std::string> env = {}) {
  std::vector<std::string> all = {"STRIPE_SECRET_KEY=sk_test_x", "STRIPE_WEBHOOK_SECRET=whsec_x",
                                  "STRIPE_PRICE_LAUNCH=price_launch", "STRIPE_APPS_LAUNCH=3",
                                  "STRIPE_PRICE_GROW=price_grow", "STRIPE_APPS_GROW=5",
                                  "STRIPE_RELAY_PRICE=price_relay,price_relay_eur"};
  // Overrides go after the defaults, so a name can appear twice. The unlimited test relies on the
  // later entry winning: STRIPE_APPS_LAUNCH=unlimited has to beat the earlier 3.
  all.insert(all.end(), env.begin(), env.end());
  return newStripeClientFromEnvList(all);
}

qs::core::CollectionPtr ledgerCollection() {
  // Built once and shared by the rows of all tests, so a test must not change its fields. A column
  // that row() or a test sets has to be declared in one of the lists below.
  static auto c = [] {
    auto col = qs::core::NewBaseCollection("stripe_subscriptions");
    for (const char* text : {"subscriptionId", "customerId", "accountId", "status", "lastEventId", "lastSyncedAt", "builderTier"}) {
      (void)col->Fields.AddMarshaledJSON(std::string(R"({"type":"text","name":")") + text + "\"}");
    }
    for (const char* number : {"currentPeriodEnd", "lastEventCreated", "pastDueSince"}) {
      (void)col->Fields.AddMarshaledJSON(std::string(R"({"type":"number","name":")") + number + "\"}");
    }
    for (const char* json : {"snapshot", "processedEventIds", "priceKinds"}) {
      (void)col->Fields.AddMarshaledJSON(std::string(R"({"type":"json","name":")") + json + "\"}");
    }
    return col;
  }();
  return c;
}

stripeSubscriptionItem item(const std::string& id, const std::string& price, int64_t amount, int64_t quantity = 1,
                            std::string interval = "month", std::string currency = "usd") {
  stripeSubscriptionItem i;
  i.ID = id;
  i.Quantity = quantity;
  // One day ahead, deliberately different from the one hour that snapshot() sets on the
  // subscription, so a test can tell which of the two ends was used.
  i.CurrentPeriodEnd = kFoldNowSeconds + 86400;
  i.Price.ID = price;
  i.Price.UnitAmount = amount;
  i.Price.Currency = currency;
  i.Price.Recurring = stripeRecurringPrice{std::move(interval), 1};
  return i;
}

stripeSubscriptionSnapshot snapshot(const std::string& id, const std::string& status,
                                    std::vector<stripeSubscriptionItem> items) {
  stripeSubscriptionSnapshot s;
  s.ID = id;
  // A fixed customer, like the fixed account in row(), lets several rows be folded as the
  // subscriptions of one account.
  s.Customer = "cus_1";
  s.Status = status;
  s.CurrentPeriodEnd = kFoldNowSeconds + 3600;
  s.Items.Data = std::move(items);
  return s;
}

// A ledger row as the writers leave it.
qs::core::RecordPtr row(const stripeSubscriptionSnapshot& s, int64_t pastDueSince = 0,
                        const std::string& synced = "2027-01-15T07:00:00Z") {
  auto r = qs::core::NewRecord(ledgerCollection());
  // The id is derived from the subscription id, which is why the mismatch error in Failures names
  // row_sub_m.
  r->Id = "row_" + s.ID;
  r->Set("subscriptionId", s.ID);
  r->Set("customerId", s.Customer);
  r->Set("accountId", "acc1");
  // Status, customer and period end are copied out of the snapshot and must agree with it. The
  // fold refuses a row whose status column differs from its encoded snapshot.
  r->Set("status", s.Status);
  r->Set("currentPeriodEnd", subscriptionPeriodEnd(s));
  r->Set("snapshot", encodeStripeSubscription(s));
  // The event cursor sits 100 seconds before the fold time. It is the fallback start of a grace
  // period and the boundary for the replay checks.
  r->Set("lastEventCreated", kFoldNowSeconds - 100);
  r->Set("lastEventId", "evt_1");
  // Zero means no start of the past-due spell is recorded.
  r->Set("pastDueSince", pastDueSince);
  r->Set("lastSyncedAt", synced);
  return r;
}

// With no rows the outcome depends on the previous tier passed as third argument: an account that
// had none stays blank, while one that had launch is reported as ended. Neither keeps a tier.
TEST(EntitlementFold, NoRows) {
  auto c = client();
  auto empty = aggregateStripeSubscriptionsAt(*c, {}, "", kFoldNow);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->planBillingState, "");
  EXPECT_EQ(empty->planTier, "");
  auto ended = aggregateStripeSubscriptionsAt(*c, {}, "launch", kFoldNow);
  EXPECT_EQ(ended->planBillingState, "ended");
  EXPECT_EQ(ended->planTier, "");
}

TEST(EntitlementFold, ActiveTierQuantityAndUnlimited) {
  auto a = aggregateStripeSubscriptionsAt(*client(), {row(snapshot("sub_a", "active", {item("si_a", "price_launch", 1900, 2)}))},
                                          "", kFoldNow);
  // Stops the test and prints the error, because the lines below dereference the result.
  ASSERT_TRUE(a) << a.error().message();
  // Capacity is apps per unit times quantity: 3 * 2 = 6. The monthly amount scales the same way,
  // 1900 * 2 = 3800 cents.
  EXPECT_EQ(a->quotaApps, 6);
  EXPECT_EQ(a->appTierCapacity.at("launch"), 6);
  EXPECT_EQ(a->planTier, "launch");
  EXPECT_EQ(a->planBillingState, "active");
  EXPECT_EQ(a->builderTierBilling.at("launch").MonthlyCents, 3800);
  EXPECT_EQ(a->planLastStripeSyncAt, "2027-01-15T07:00:00Z");
  auto unlimited = aggregateStripeSubscriptionsAt(
      *client({"STRIPE_APPS_LAUNCH=unlimited"}),
      {row(snapshot("sub_a", "active", {item("si_a", "price_launch", 1900, 2)})),
       row(snapshot("sub_b", "active", {item("si_b", "price_launch", 1900)}))},
      "", kFoldNow);
  ASSERT_TRUE(unlimited);
  // -1 stands for unlimited and has to survive the arithmetic: neither the quantity of 2 nor the
  // second subscription may turn it into -2 or -3.
  EXPECT_EQ(unlimited->quotaApps, -1);
  EXPECT_EQ(unlimited->appTierCapacity.at("launch"), -1);
}

TEST(EntitlementFold, MonthlyAmounts) {
  auto yearly = item("si_y", "price_launch", 12000, 1, "year");
  // A yearly price is spread over twelve months: 12000 / 12 = 1000.
  EXPECT_EQ(*monthlyPriceAmount(yearly.Price), 1000);
  EXPECT_EQ(monthlyPriceAmount(item("si_w", "price_launch", 100, 1, "week").Price).error().message(),
            "unsupported recurring interval \"week\"");
  auto weekly = aggregateStripeSubscriptionsAt(
      *client(), {row(snapshot("sub_w", "active", {item("si_w", "price_launch", 100, 1, "week")}))}, "", kFoldNow);
  ASSERT_TRUE(weekly);
  // An interval that cannot be converted to months fails in monthlyPriceAmount but does not fail
  // the fold. The amount is reported as 0 and the customer still gets the tier.
  EXPECT_EQ(weekly->builderTierBilling.at("launch").MonthlyCents, 0);
  EXPECT_EQ(weekly->planTier, "launch");
}

// Two different app tiers at once are a conflict unless the client enables mixing. The conflict
// takes away app capacity and the plan tier, yet the fold still succeeds and the separate relay
// subscription keeps its quota.
TEST(EntitlementFold, MixedTiersConflictKeepsDirectRelay) {
  auto a = aggregateStripeSubscriptionsAt(
      *client(),
      {row(snapshot("sub_a", "active", {item("si_a", "price_launch", 1900)})),
       row(snapshot("sub_b", "active", {item("si_b", "price_grow", 4900)})),
       row(snapshot("sub_r", "active", {item("si_r", "price_relay", 500)}))},
      "", kFoldNow);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->planBillingState, "conflict");
  EXPECT_EQ(a->planBillingError, "mixed Builder tiers are not enabled on this fleet");
  EXPECT_EQ(a->quotaApps, 0);
  EXPECT_EQ(a->planTier, "");
  EXPECT_TRUE(a->appTierCapacity.empty());
  EXPECT_EQ(a->builderTierBilling.at("grow").BillingState, "conflict");
  EXPECT_EQ(a->builderTierBilling.at("grow").Capacity, 0);
  EXPECT_EQ(a->quotaRelay, 1);
  auto mixed = aggregateStripeSubscriptionsAt(*client({"TAVIX_MIXED_APP_TIERS=1"}),
                                              {row(snapshot("sub_a", "active", {item("si_a", "price_launch", 1900)})),
                                               row(snapshot("sub_b", "active", {item("si_b", "price_grow", 4900)}))},
                                              "launch", kFoldNow);
  EXPECT_EQ(mixed->planBillingState, "active");
  // With mixing enabled the capacities add up, 3 + 5 = 8, and grow becomes the plan tier although
  // launch was passed as the previous one.
  EXPECT_EQ(mixed->planTier, "grow");
  EXPECT_EQ(mixed->quotaApps, 8);
}

TEST(EntitlementFold, GraceAndExpiryByTheClock) {
  auto s = snapshot("sub_p", "past_due", {item("si_p", "price_launch", 1900)});
  // Six days into a seven-day grace period, so it ends at since + 7 days, exactly one day after
  // kFoldNow. The later fold at 24h + 1s is therefore one second past the end.
  const int64_t since = kFoldNowSeconds - 6 * 86400;
  auto grace = aggregateStripeSubscriptionsAt(*client(), {row(s, since)}, "launch", kFoldNow);
  ASSERT_TRUE(grace);
  EXPECT_EQ(grace->planBillingState, "grace");
  EXPECT_EQ(grace->planGraceEndsAt, since + 7 * 86400);
  EXPECT_EQ(grace->builderTierBilling.at("launch").BillingState, "grace");
  // Capacity stays in full during grace and drops to 0 once it is over.
  EXPECT_EQ(grace->quotaApps, 3);
  // The same row a little over a day later: the grace is over.
  auto over = aggregateStripeSubscriptionsAt(*client(), {row(s, since)}, "launch", kFoldNow + 24h + 1s);
  EXPECT_EQ(over->planBillingState, "ended");
  EXPECT_EQ(over->builderTierBilling.at("launch").BillingState, "ended");
  EXPECT_EQ(over->quotaApps, 0);
  // Without a spell start the last event's time counts.
  auto fromEvent = aggregateStripeSubscriptionsAt(*client(), {row(s, 0)}, "", kFoldNow);
  EXPECT_EQ(fromEvent->planGraceEndsAt, kFoldNowSeconds - 100 + 7 * 86400);

  auto c = snapshot("sub_c", "active", {item("si_c", "price_launch", 1900)});
  c.CancelAtPeriodEnd = true;
  auto canceling = aggregateStripeSubscriptionsAt(*client(), {row(c)}, "", kFoldNow);
  EXPECT_EQ(canceling->planBillingState, "canceling");
  EXPECT_TRUE(canceling->planCancelAtPeriodEnd);
  // The expected end is the item's, one day ahead, not the subscription's own value of one hour.
  EXPECT_EQ(canceling->planPeriodEnd, kFoldNowSeconds + 86400);
}

// These are errors of the whole fold, unlike the tier conflict, which is returned as a billing
// state.
TEST(EntitlementFold, Failures) {
  auto relays = aggregateStripeSubscriptionsAt(
      *client(),
      {row(snapshot("sub_r1", "active", {item("si_r1", "price_relay", 500)})),
       row(snapshot("sub_r2", "active", {item("si_r2", "price_relay_eur", 500, 1, "month", "eur")}))},
      "", kFoldNow);
  EXPECT_EQ(relays.error().message(), "relay subscriptions use mixed currencies");
  auto r = row(snapshot("sub_m", "active", {item("si_m", "price_launch", 1900)}));
  // Changes the column after row() has encoded the snapshot, so the two disagree: past_due against
  // active.
  r->Set("status", "past_due");
  EXPECT_EQ(aggregateStripeSubscriptionsAt(*client(), {r}, "", kFoldNow).error().message(),
            "stored Stripe subscription row_sub_m metadata mismatch");
}

// Writes one fold result onto a user record twice, changing only the boolean argument, to show
// which fields are overwritten, kept or cleared. Period ends and sync times are text columns here,
// so the numeric end from the fold is expected in RFC 3339 form.
TEST(EntitlementFold, AppliedToTheAccount) {
  auto users = qs::core::NewAuthCollection("users");
  for (const char* text : {"subscriptionStatus", "planTier", "planBillingState", "planLastStripeSyncAt", "planPeriodEnd",
                           "planGraceEndsAt", "currentPeriodEnd", "planBillingError", "testEnvLastStripeSyncAt",
                           "relayLastStripeSyncAt"}) {
    (void)users->Fields.AddMarshaledJSON(std::string(R"({"type":"text","name":")") + text + "\"}");
  }
  for (const char* n : {"quotaApps", "quotaRelay", "relayMonthlyCents", "quotaCronsPerApp"}) {
    (void)users->Fields.AddMarshaledJSON(std::string(R"({"type":"number","name":")") + n + "\"}");
  }
  for (const char* b : {"planCancelAtPeriodEnd", "quotaTestEnv", "testEnvBillingManaged", "relayBillingManaged"}) {
    (void)users->Fields.AddMarshaledJSON(std::string(R"({"type":"bool","name":")") + b + "\"}");
  }
  for (const char* j : {"builderTierBilling", "appTierCapacity", "stripeCheckoutAttempt"}) {
    (void)users->Fields.AddMarshaledJSON(std::string(R"({"type":"json","name":")") + j + "\"}");
  }
  auto c = client();
  auto account = qs::core::NewRecord(users);
  account->Set("planBillingError", "stripe reconciliation: earlier failure");
  account->Set("quotaCronsPerApp", 7);
  // The attempt expires 600 seconds after the fold time, so it is still open. It names the launch
  // price, the same one the folded subscription carries.
  stripeCheckoutAttempt pending{"builder", "price_launch", "Launch", 1, "", "tok", "", formatRfc3339(SysSeconds(std::chrono::seconds(kFoldNowSeconds + 600))), kFoldNowSeconds + 600};
  account->Set("stripeCheckoutAttempt", encodeCheckoutAttempt(pending));
  // Shows that the attempt counts as pending beforehand, so its absence further down is the work
  // of applyStripeAggregate.
  ASSERT_TRUE(activeCheckoutPending(*account, kFoldNow));
  auto a = aggregateStripeSubscriptionsAt(*c, {row(snapshot("sub_a", "active", {item("si_a", "price_launch", 1900)}))}, "", kFoldNow);
  applyStripeAggregate(*c, *account, false, *a, kFoldNow);
  // With false as the third argument an earlier reconciliation error stays, even though quotas are
  // updated. The second call passes true and clears it.
  EXPECT_EQ(account->GetString("planBillingError"), "stripe reconciliation: earlier failure");
  EXPECT_EQ(account->GetInt("quotaApps"), 3);
  EXPECT_EQ(account->GetInt("quotaCronsPerApp"), 7);  // no crons family configured
  EXPECT_EQ(account->GetString("planPeriodEnd"), unixToRFC3339(kFoldNowSeconds + 86400));
  EXPECT_EQ(recordJSONText(*account, "stripeCheckoutAttempt"), "");  // the bought tier is live
  applyStripeAggregate(*c, *account, true, *a, kFoldNow);
  EXPECT_EQ(account->GetString("planBillingError"), "");
}

// Starts from a valid snapshot and spoils one thing per case, so the message can be tied to that
// single change.
TEST(Ledger, Validation) {
  const auto base = [] { return snapshot("sub_v", "active", {item("si_v", "price_launch", 100)}); };
  struct Case {
    const char* name;
    std::function<void(stripeSubscriptionSnapshot&)> change;
    // Empty means the snapshot must pass validation.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"customer", [](auto& s) { s.Customer = "acct_1"; }, "invalid Stripe subscription/customer id"},
      {"status", [](auto& s) { s.Status = "Active"; }, "invalid Stripe subscription status"},
      {"invoice", [](auto& s) { s.LatestInvoice.ID = "inv_1"; }, "invalid Stripe latest invoice id"},
      {"incomplete items", [](auto& s) { s.Items.HasMore = true; }, "invalid Stripe subscription period/items"},
      {"builder tier", [](auto& s) { s.Metadata["tavix_product_kind"] = "builder"; }, "invalid Stripe Builder metadata"},
      {"product kind", [](auto& s) { s.Metadata["tavix_product_kind"] = "other"; }, "invalid Stripe product metadata"},
      {"repeated item", [](auto& s) { s.Items.Data.push_back(s.Items.Data[0]); }, "invalid Stripe subscription item 1"},
      {"quantity 0", [](auto& s) { s.Items.Data[0].Quantity = 0; }, "invalid Stripe subscription item quantity 0"},
      {"negative amount", [](auto& s) { s.Items.Data[0].Price.UnitAmount = -1; }, "invalid Stripe price amount 0"},
  };
  for (const auto& c : cases) {
    auto s = base();
    c.change(s);
    auto st = validateStripeSubscription(s);
    // The error is read only when validation failed, and the case name tells which entry broke.
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error) << c.name;
  }
}

// Shows where a price gets its kind when the client does not list it: from the subscription's
// metadata at first, otherwise from what the row stored. If neither helps, a live subscription is
// refused rather than guessed at.
TEST(Ledger, PriceKinds) {
  auto c = client();
  auto relay = snapshot("sub_k", "active", {item("si_k", "price_gone", 500)});
  relay.Metadata["tavix_product_kind"] = "relay";
  auto kinds = durablePriceKinds(*c, nullptr, relay);
  ASSERT_TRUE(kinds);
  EXPECT_EQ(kinds->at("price_gone"), "relay");
  auto stored = row(relay);
  stored->Set("priceKinds", R"({"price_gone":"relay"})");
  // This snapshot has no product metadata, so price_gone can be known only through the stored map.
  // price_new is in neither place, and that one price fails the whole call.
  auto replaced = snapshot("sub_k", "active", {item("si_k", "price_gone", 500), item("si_k2", "price_new", 100)});
  auto failed = durablePriceKinds(*c, stored.get(), replaced);
  ASSERT_FALSE(failed);
  // Callers can match the error by identity, while the message adds the subscription and the
  // reason after the common text.
  EXPECT_TRUE(qs::is(failed.error(), errStripeSubscriptionPriceIdentity));
  EXPECT_EQ(failed.error().message(),
            "Stripe subscription price identity is unknown: subscription sub_k contains an unrecognized replacement price");
  auto unknown = snapshot("sub_u", "active", {item("si_u", "price_new", 100)});
  EXPECT_TRUE(qs::is(durablePriceKinds(*c, nullptr, unknown).error(), errStripeSubscriptionPriceIdentity));
  // A canceled subscription is accepted with the same unknown price that was refused while it was
  // active.
  unknown.Status = "canceled";
  EXPECT_TRUE(durablePriceKinds(*c, nullptr, unknown));
  auto twoTiers = snapshot("sub_t", "active", {item("si_t1", "price_launch", 1), item("si_t2", "price_grow", 1)});
  auto id = currentProductIdentity(*durablePriceKinds(*c, nullptr, twoTiers), twoTiers);
  EXPECT_EQ(id.tiers, (std::set<std::string>{"grow", "launch"}));
}

// The list of processed event ids is capped at 64. Adding evt_0 to evt_64 makes 65, so the oldest,
// evt_0, falls out.
TEST(Ledger, ReplayLedger) {
  auto r = row(snapshot("sub_r", "active", {item("si_r", "price_launch", 1)}));
  r->Set("processedEventIds", "[]");
  for (int i = 0; i < 65; ++i) {
    auto ids = appendStripeEventID(*r, "evt_" + std::to_string(i));
    ASSERT_TRUE(ids);
    std::string json = "[";
    // The returned list is written back as JSON so that the next round appends to it. The ids are
    // joined without escaping, which works because they are plain letters, digits and underscores.
    for (size_t k = 0; k < ids->size(); ++k) json += (k ? ",\"" : "\"") + (*ids)[k] + "\"";
    r->Set("processedEventIds", json + "]");
  }
  // Appending an id that is already present must not push another one out, so the front remains
  // evt_1.
  auto ids = appendStripeEventID(*r, "evt_64");
  ASSERT_EQ(ids->size(), 64u);
  EXPECT_EQ(ids->front(), "evt_1");
  // A listed id counts as applied even though its creation time is newer than the cursor.
  EXPECT_TRUE(*stripeEventAlreadyApplied(*r, "evt_5", kFoldNowSeconds));
  EXPECT_TRUE(*stripeEventAlreadyApplied(*r, "evt_new", kFoldNowSeconds - 101));
  // An unseen event older than the cursor is treated as applied, but one from the same second is
  // let through. Times have whole-second resolution, so distinct events can share one.
  EXPECT_FALSE(*stripeEventAlreadyApplied(*r, "evt_new", kFoldNowSeconds - 100));
  r->Set("lastEventCreated", 0);
  EXPECT_EQ(stripeRecordCursor(*r).error().message(), "invalid durable Stripe event cursor");
}

// An attempt is pending only while its token, quantity and expiry all hold. The quantity cases
// check both ends: 0 is read as 1, and 100 is refused.
TEST(Ledger, CheckoutPending) {
  auto users = qs::core::NewAuthCollection("users");
  (void)users->Fields.AddMarshaledJSON(R"({"type":"json","name":"stripeCheckoutAttempt"})");
  const std::string until = formatRfc3339(SysSeconds(std::chrono::seconds(kFoldNowSeconds + 60)));
  struct Case {
    const char* name;
    stripeCheckoutAttempt attempt;
    bool pending;
  };
  const std::vector<Case> cases = {
      {"quantity 0 reads as 1", {"builder", "price_launch", "launch", 0, "", "tok", "", until, kFoldNowSeconds + 60}, true},
      {"quantity 100", {"builder", "price_launch", "launch", 100, "", "tok", "", until, kFoldNowSeconds + 60}, false},
      {"no token", {"builder", "price_launch", "launch", 1, "", "", "", until, kFoldNowSeconds + 60}, false},
      {"session expired", {"builder", "price_launch", "launch", 1, "", "tok", "", until, kFoldNowSeconds}, false},
  };
  for (const auto& c : cases) {
    auto account = qs::core::NewRecord(users);
    account->Set("stripeCheckoutAttempt", encodeCheckoutAttempt(c.attempt));
    auto p = activeCheckoutPending(*account, kFoldNow);
    EXPECT_EQ(p.has_value(), c.pending) << c.name;
    if (p) {
      EXPECT_EQ(p->quantity, 1) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavix::control
