// The Dedicated reconcile against a store with the schema's unique
// indexes: what a returning unit keeps and what it must give up.

#include "internal/control/dedicated_allocations.h"

#include <gtest/gtest.h>

#include "internal/control/billing_ledger.h"
#include "internal/control/control_test_support.h"

namespace tavix::control {
namespace {

// Feeds hand-made ledger rows to the reconcile and reads the stored units back, so no Stripe
// client or stored snapshot is involved. The store is real, because the slug conflicts depend on
// its unique index.
class DedicatedReconcileTest : public testing::FleetAppTest {
 protected:
  // A paid, active subscription with one Dedicated unit and the app the
  // buyer chose for it.
  static DecodedLedgerRow paidUnit(std::string subscription, std::string item, std::string initialSlug) {
    // Active status and a paid invoice together let the reconcile create the unit. The price kind
    // is filled in directly, as the reconcile looks items up by price id there.
    DecodedLedgerRow row;
    row.snapshot.ID = std::move(subscription);
    row.snapshot.Status = "active";
    row.snapshot.LatestInvoice = {"in_1", "paid", true};
    row.snapshot.Metadata["tavix_initial_app_slug"] = std::move(initialSlug);
    stripeSubscriptionItem unit;
    unit.ID = std::move(item);
    unit.Quantity = 1;
    unit.Price.ID = "price_dedicated";
    row.snapshot.Items.Data.push_back(unit);
    row.kinds = {{"price_dedicated", "builder:dedicated"}};
    return row;
  }

  // The ledger given is the account's whole ledger: a subscription left out counts as gone, so an
  // empty list ends every unit.
  qs::Status reconcile(const std::vector<DecodedLedgerRow>& ledger) {
    return app->RunInTransaction([&](qs::core::App& tx) {
      return reconcileStripeDedicatedAllocations(tx, *account, ledger, std::chrono::system_clock::now());
    });
  }

  // Finds ended units as well. The item id alone is enough, because paidUnit gives each item a
  // quantity of 1.
  qs::core::RecordPtr unitOf(const std::string& item) {
    auto found = app->FindFirstRecordByFilter(collection("dedicated_allocations"), "subscriptionItemId = {:item}",
                                              {{{"item", qs::sqldb::Value(item)}}});
    return found ? *found : nullptr;
  }

  void SetUp() override {
    FleetAppTest::SetUp();
    if (HasFatalFailure()) return;
    account = createAuthRecord("users", "dedicated@example.com");
    // The active placement owned by the account is what lets the initial slug be assigned; without
    // it the units would be created with no app.
    saved("placements", {{"slug", qs::Any("ded-app")}, {"boxId", qs::Any("box-1")}, {"owner", qs::Any(account->Id)},
                         {"status", qs::Any("active")}, {"tier", qs::Any("dedicated")}});
  }

  qs::core::RecordPtr account;
};

// Two units compete for one app: the second gets it while the first is retained, so the first must
// come back without it.
TEST_F(DedicatedReconcileTest, ReturningUnitGivesUpTheSlugAnotherActiveUnitNowHolds) {
  const auto first = paidUnit("sub_first", "si_first", "ded-app");
  const auto second = paidUnit("sub_second", "si_second", "ded-app");
  ASSERT_TRUE(reconcile({first}));
  auto old = unitOf("si_first");
  ASSERT_TRUE(old);
  ASSERT_EQ(old->GetString("assignedSlug"), "ded-app");
  // Plays the router's part. With a box the returning unit becomes "ready"; without one it would
  // be "queued".
  old->Set("boxId", "dedbox-1");
  ASSERT_TRUE(app->Save(old));

  // The first subscription lapses: its server keeps the app while it is
  // retained; the app is then bought a new server.
  ASSERT_TRUE(reconcile({}));
  ASSERT_EQ(reload("dedicated_allocations", old->Id)->GetString("state"), "retained");
  ASSERT_TRUE(reconcile({second}));
  ASSERT_EQ(unitOf("si_second")->GetString("assignedSlug"), "ded-app");

  // The first subscription is paid again.
  auto st = reconcile({first, second});
  ASSERT_TRUE(st) << st.error().message();
  auto back = reload("dedicated_allocations", old->Id);
  EXPECT_EQ(back->GetString("desiredState"), "active");
  EXPECT_EQ(back->GetString("assignedSlug"), "") << "the slug stays with the server that holds it";
  EXPECT_EQ(back->GetString("state"), "ready") << "a server with a box and no app";
  EXPECT_EQ(unitOf("si_second")->GetString("assignedSlug"), "ded-app");

  // The first unit is now active with no slug, so a repeat has no conflict left to resolve.
  ASSERT_TRUE(reconcile({first, second})) << "and every later run of the account passes too";
}

// The counterpart with no rival: box and slug are both still there, so the state is "assigning",
// not "ready".
TEST_F(DedicatedReconcileTest, ReturningUnitKeepsItsSlugWhileNoOtherUnitHoldsIt) {
  const auto first = paidUnit("sub_first", "si_first", "ded-app");
  ASSERT_TRUE(reconcile({first}));
  auto old = unitOf("si_first");
  old->Set("boxId", "dedbox-1");
  ASSERT_TRUE(app->Save(old));
  ASSERT_TRUE(reconcile({}));

  ASSERT_TRUE(reconcile({first}));
  auto back = reload("dedicated_allocations", old->Id);
  EXPECT_EQ(back->GetString("assignedSlug"), "ded-app");
  EXPECT_EQ(back->GetString("state"), "assigning");
}

}  // namespace
}  // namespace tavix::control
