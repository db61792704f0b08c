/*
 * Checks the stored side of function deployments: the collections, and what a deploy leaves in
 * them. The collection tests bring layouts back to an older state by hand and run
 * ensureCollections over them again. The deploy tests send whole lists of definitions through the
 * fixture's deploy helper and then read the rows, the quota counter and the registrar. The
 * registrar's view is separate from the rows, so tests that need a loaded definition call
 * reconcile on it after deploying.
 */
#include <gtest/gtest.h>

#include "framework/core/field_json.h"
#include "framework/core/field_number.h"
#include "framework/core/field_text.h"
#include "internal/appfunction/appfunction_test_app.h"
#include "internal/appfunction/appfunction_test_support.h"
#include "internal/appfunction/collections.h"
#include "internal/appfunction/queue.h"
#include "internal/appfunction/registrar.h"

namespace tavix::appfunction {
namespace {

using testing::declaration;
using testing::FunctionAppTest;
namespace core = qs::core;

class CollectionsTest : public FunctionAppTest {};

TEST_F(CollectionsTest, SixCollectionsWithEightIndexesAndASecondRunChangesNothing) {
  // The indexes are summed over the six collections, so the test pins the total and not how they
  // are spread.
  size_t indexes = 0;
  std::vector<std::string> before;
  for (auto name : {kFunctionsCollection, kInvocationsCollection, kCountersCollection, kSecretsCollection,
                    kAtomicKeysCollection, kEffectsCollection}) {
    auto c = app->FindCollectionByNameOrId(name);
    ASSERT_TRUE(c) << name;
    EXPECT_TRUE((*c)->System);
    EXPECT_FALSE((*c)->ListRule.has_value());
    indexes += (*c)->Indexes.size();
    // The text form of each collection is kept so that a change made by the second run shows up as
    // a difference, whichever part of that text it touches.
    before.push_back((*c)->String());
  }
  EXPECT_EQ(indexes, 8u);
  ASSERT_TRUE(ensureCollections(*app));
  std::vector<std::string> after;
  for (auto name : {kFunctionsCollection, kInvocationsCollection, kCountersCollection, kSecretsCollection,
                    kAtomicKeysCollection, kEffectsCollection}) {
    after.push_back((*app->FindCollectionByNameOrId(name))->String());
  }
  EXPECT_EQ(before, after);
}

TEST_F(CollectionsTest, OlderLayoutsAreUpgraded) {
  // An older counter layout without the limit and e-mail fields, holding a
  // row, and a function layout whose triggers were required.
  auto counters = *app->FindCollectionByNameOrId(kCountersCollection);
  // Removes twelve fields, six limits and six e-mail counters, which the upgrade has to bring
  // back.
  for (const char* name : {"limitFunctions", "limitConcurrency", "limitQueueRows", "limitQueueBytes",
                           "limitHistoryRows", "limitHistoryBytes", "emailMinuteBucket", "emailDayBucket",
                           "emailMinuteMessages", "emailMinuteRecipients", "emailDayMessages", "emailDayRecipients"}) {
    counters->Fields.RemoveByName(name);
  }
  ASSERT_TRUE(app->Save(counters));
  // The row is saved while the limit fields are missing, so the upgrade has to deal with existing
  // data and not just with an empty collection.
  auto row = core::NewRecord(collection(kCountersCollection));
  row->Set("scope", qs::Any("app"));
  ASSERT_TRUE(app->Save(row));
  auto functions = *app->FindCollectionByNameOrId(kFunctionsCollection);
  dynamic_cast<core::JSONField&>(*functions->Fields.GetByName("triggers")).Required = true;
  functions->Fields.RemoveByName("scheduleCursors");
  ASSERT_TRUE(app->Save(functions));

  auto st = ensureCollections(*app);
  ASSERT_TRUE(st) << st.error().message();
  counters = *app->FindCollectionByNameOrId(kCountersCollection);
  // The last name in the list shows that the missing fields were added back at the end and in
  // their expected order.
  EXPECT_EQ(counters->Fields.FieldNames().back(), "emailDayRecipients");
  auto counter = queueCounter(*app);
  ASSERT_TRUE(counter);
  // A row from before the limits existed must read as the default quota after the upgrade; limits
  // left at zero would fail this comparison.
  EXPECT_EQ(runtimeQuotaFromCounter(counter->get()), defaultRuntimeQuota());
  functions = *app->FindCollectionByNameOrId(kFunctionsCollection);
  EXPECT_FALSE(dynamic_cast<core::JSONField&>(*functions->Fields.GetByName("triggers")).Required);
  EXPECT_TRUE(functions->Fields.GetByName("scheduleCursors"));
}

// The stored result of an atomic batch holds the largest one the broker
// takes on, on a new data directory and on one an older release left.
TEST_F(CollectionsTest, AtomicKeyResultsHoldAWholeBatch) {
  // Looks the collection up again on each call, so the same check works before and after the
  // upgrade.
  auto resultCap = [&] {
    auto keys = *app->FindCollectionByNameOrId(kAtomicKeysCollection);
    return dynamic_cast<core::JSONField&>(*keys->Fields.GetByName("result")).MaxSize;
  };
  EXPECT_EQ(resultCap(), kMaxAtomicResultBytes);
  auto keys = *app->FindCollectionByNameOrId(kAtomicKeysCollection);
  // Puts the cap down to 1 MiB, as an older layout would have it, and the next ensureCollections
  // must raise it again.
  dynamic_cast<core::JSONField&>(*keys->Fields.GetByName("result")).MaxSize = 1048576;
  ASSERT_TRUE(app->Save(keys));
  auto st = ensureCollections(*app);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(resultCap(), kMaxAtomicResultBytes);
}

// Adds a summary of the stored generations by function ID, so a test can compare a whole
// deployment in one line.
class DeployFixture : public testing::RegistrarTest {
 protected:
  std::map<std::string, int64_t> generations() {
    std::map<std::string, int64_t> out;
    auto defs = currentDefinitions(*app);
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns a map. On failure the map stays empty and the caller's comparison
    // fails too.
    EXPECT_TRUE(defs) << defs.error().message();
    if (defs) {
      for (const auto& d : *defs) out[d.ID] = d.Generation;
    }
    return out;
  }
};

TEST_F(DeployFixture, EmptyDeploymentHasTheHashOfTheEmptyText) {
  auto defs = currentDefinitions(*app);
  ASSERT_TRUE(defs);
  EXPECT_TRUE(defs->empty());
  // A deployment without functions has a fixed hash too, so it can pass the comparison at the end
  // of a deploy like any other.
  EXPECT_EQ(runtimeStateHash(*defs), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(DeployFixture, GenerationsFollowSpecAndBundleChanges) {
  auto a = declaration("alpha");
  auto b = declaration("beta", [](RuntimeDefinition& d) { d.Enabled = false; });
  ASSERT_TRUE(deploy({a, b}));
  EXPECT_EQ(generations(), (std::map<std::string, int64_t>{{"alpha", 1}, {"beta", 1}}));
  // The same deployment again must leave both generations at 1, since neither hash differs from
  // the stored one.
  ASSERT_TRUE(deploy({a, b}));
  EXPECT_EQ(generations(), (std::map<std::string, int64_t>{{"alpha", 1}, {"beta", 1}}));
  // Only alpha's bundle hash changes, so alpha moves from 1 to 2 while beta stays at 1, although
  // both rows are written again.
  a.BundleHash = testing::kBundleB;
  ASSERT_TRUE(deploy({a, b}));
  EXPECT_EQ(generations(), (std::map<std::string, int64_t>{{"alpha", 2}, {"beta", 1}}));

  auto stored = currentDefinitions(*app).value();
  // The state hash in alpha's row covers the whole deployment, beta included, and not just alpha.
  EXPECT_EQ(stored[0].StateHash, runtimeStateHash({a, b}));
  auto row = app->FindFirstRecordByData(collection(kFunctionsCollection), "functionId", qs::Any("beta"));
  // A disabled function is stored like the others and differs in its status.
  EXPECT_EQ((*row)->GetString("lastStatus"), "disabled");
}

TEST_F(DeployFixture, RecordIdentityMismatchWritesNothing) {
  ASSERT_TRUE(deploy({declaration("alpha")}));
  const auto before = currentDefinitions(*app).value();
  auto pinned = declaration("alpha");
  pinned.RecordID = "aaaaaaaaaaaaaaa";
  // The new function gamma stands before the failing alpha, so its row is already written when the
  // mismatch is found. Its absence afterwards shows that the transaction was undone.
  auto st = deploy({declaration("gamma"), pinned});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(function "alpha" record identity mismatch)");
  EXPECT_EQ(currentDefinitions(*app).value(), before);
}

TEST_F(DeployFixture, RemovingAFunctionCancelsItsQueueAndDeletesItsRow) {
  ASSERT_TRUE(deploy({declaration("alpha"), declaration("beta")}));
  auto beta = registrar->definition("beta");
  // A deploy writes rows; this call makes the registrar load them, so the lookup after it is the
  // one that must succeed.
  registrar->reconcile();
  beta = registrar->definition("beta");
  ASSERT_TRUE(beta);
  EnqueueRequest req{.Trigger = "function", .Event = qs::Any("go")};
  // Leaves one invocation of beta waiting in the queue, which the next deploy has to cancel.
  ASSERT_TRUE(enqueueInvocation(*app, req, *beta));
  ASSERT_TRUE(deploy({declaration("alpha")}));
  EXPECT_EQ(count(kFunctionsCollection), 1);
  auto row = app->FindFirstRecordByData(collection(kInvocationsCollection), "functionId", qs::Any("beta"));
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)->GetString("status"), "cancelled");
  EXPECT_EQ((*row)->GetString("lastErrorCode"), "function-removed");
  EXPECT_EQ((*row)->GetString("lastError"), "Function was removed by a release.");
  auto counter = queueCounter(*app).value();
  // The cancelled invocation is kept as history: the counter moves it from the active rows to the
  // history rows, 1 and 0 becoming 0 and 1.
  EXPECT_EQ(counter->GetInt("activeRows"), 0);
  EXPECT_EQ(counter->GetInt("historyRows"), 1);
}

TEST_F(DeployFixture, QuotaComesWithTheDeployment) {
  RuntimeQuota q = defaultRuntimeQuota();
  q.Concurrency = 4;
  ASSERT_TRUE(deploy({declaration("alpha")}, q));
  // The whole quota is compared, so the limits that were not changed must be stored as well.
  EXPECT_EQ(runtimeQuotaFromCounter(queueCounter(*app).value().get()), q);
}

TEST_F(DeployFixture, NewSchedulesStartAtTheirMostRecentFire) {
  auto d = declaration("nightly", [](RuntimeDefinition& def) {
    def.Triggers = std::vector<Trigger>{Trigger{.Type = "schedule", .Schedule = "daily"}};
  });
  ASSERT_TRUE(deploy({d}));
  auto row = app->FindFirstRecordByData(collection(kFunctionsCollection), "functionId", qs::Any("nightly")).value();
  const std::string cursors = row->GetString("scheduleCursors");
  // The cursor ID is the key of the map and also the middle part of the value, between the
  // function ID and the time of the fire.
  EXPECT_NE(cursors.find(R"("518e93774d2b04dd":"nightly:518e93774d2b04dd:)"), std::string::npos) << cursors;
  // Only the time of day is checked, because the date depends on when the test runs.
  EXPECT_NE(cursors.find("T02:00:00Z"), std::string::npos) << cursors;
}

TEST_F(DeployFixture, ReloadSkipsInvalidGraphsAndOnlyRuntimeFieldsCountAsChanges) {
  ASSERT_TRUE(deploy({declaration("alpha")}));
  registrar->reconcile();
  EXPECT_TRUE(registrar->definition("alpha"));
  auto row = app->FindFirstRecordByData(collection(kFunctionsCollection), "functionId", qs::Any("alpha")).value();
  row->Set("lastStatus", qs::Any("dropped"));
  // The row is changed in memory and not saved. A new status does not count as a change of the
  // definition, while the new name below does.
  EXPECT_FALSE(definitionRuntimeChanged(*row));
  row->Set("name", qs::Any("Renamed"));
  EXPECT_TRUE(definitionRuntimeChanged(*row));

  // Two stored rows that grant each other: nothing can be triggered.
  auto a = declaration("a", [](RuntimeDefinition& d) { d.Caps.Functions = std::vector<std::string>{"b"}; });
  auto b = declaration("b", [](RuntimeDefinition& d) { d.Caps.Functions = std::vector<std::string>{"a"}; });
  // The rows are saved directly because a deploy would check the graph first and refuse it before
  // writing.
  for (const auto& d : {a, b}) {
    auto r = core::NewRecord(collection(kFunctionsCollection));
    r->Set("functionId", qs::Any(d.ID));
    r->Set("name", qs::Any(d.Name));
    r->Set("entry", qs::Any(d.Entry));
    r->Set("enabled", qs::Any(true));
    r->Set("triggers", qs::Any(triggersJSON(d.Triggers)));
    r->Set("capabilities", qs::Any(capabilitiesJSON(d.Caps)));
    r->Set("bundleHash", qs::Any(d.BundleHash));
    r->Set("specHash", qs::Any(d.SpecHash));
    r->Set("stateHash", qs::Any(std::string(64, '0')));
    ASSERT_TRUE(app->Save(r));
  }
  registrar->reconcile();
  // One bad graph takes every function out of service: alpha is sound and was loaded before, yet
  // it is gone too. The signature records the invalid state.
  EXPECT_FALSE(registrar->definition("alpha"));
  EXPECT_TRUE(registrar->signature().starts_with("invalid:"));
}

}  // namespace
}  // namespace tavix::appfunction
