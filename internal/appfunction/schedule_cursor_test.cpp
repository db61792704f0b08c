/*
 * Checks that recording a schedule fire and a deploy landing in the middle of it both survive in
 * the same function row. The test deploys and loads one version, then uses the registrar's cursor
 * seam to commit a second version just before the fire writes its cursor. The row is read
 * afterwards: the bundle, state hash, generation and triggers must be the second deploy's, and the
 * cursors must hold both the fire and the newly added schedule.
 */
#include <gtest/gtest.h>

#include "framework/tools/json/json.h"
#include "internal/appfunction/appfunction_test_app.h"
#include "internal/appfunction/appfunction_test_support.h"
#include "internal/appfunction/collections.h"
#include "internal/appfunction/registrar.h"
#include "internal/appfunction/triggers.h"
#include "internal/cronschedule/schedule.h"

namespace tavix::appfunction {
namespace {

using testing::declaration;
namespace core = qs::core;

RuntimeDefinition nightly(const std::string& bundle, std::vector<Trigger> triggers) {
  return declaration("nightly", [&](RuntimeDefinition& d) {
    d.Triggers = std::move(triggers);
    d.BundleHash = bundle;
  });
}

class ScheduleCursorTest : public testing::RegistrarTest {
 protected:
  // Looks the row up anew on each call, so the checks see what is stored and not a record held
  // since before the fire.
  core::RecordPtr row() {
    return app->FindFirstRecordByData(collection(kFunctionsCollection), "functionId", qs::Any("nightly")).value();
  }
};

// A deploy that commits while a fire is being accounted for must stay: the
// cursor write touches the cursors and nothing else of the row.
TEST_F(ScheduleCursorTest, ACursorWriteKeepsADeployThatCommittedBeforeIt) {
  const Trigger daily{.Type = "schedule", .Schedule = "daily"};
  const Trigger weekly{.Type = "schedule", .Schedule = "weekly"};
  ASSERT_TRUE(deploy({nightly(testing::kBundleA, {daily})}));
  registrar->reconcile();
  // A copy of the first version, which the fire goes on using after the second deploy has replaced
  // the stored one.
  const Definition loaded = *registrar->definition("nightly");

  const RuntimeDefinition next = nightly(testing::kBundleB, {daily, weekly});
  const std::string nextHash = runtimeStateHash({next});
  bool deployed = false;
  registrar->seams.cursorWrite = [&] {
    // The seam runs before each cursor write; the flag limits it to one deploy, as another could
    // raise the generation past the 2 expected below.
    if (deployed) return;
    deployed = true;
    auto st = deploy({next});
    EXPECT_TRUE(st) << st.error().message();
  };

  // 2 January 2030, 02:00 UTC: a fixed time, so the expected cursor value can be computed below.
  const std::chrono::sys_seconds fireAt{std::chrono::sys_days(std::chrono::year(2030) / 1 / 2) + std::chrono::hours(2)};
  enqueueScheduled(*registrar, daily, loaded, fireAt);
  // Proves that the seam was reached; otherwise the fire would have met no competing write.
  ASSERT_TRUE(deployed);

  auto stored = row();
  EXPECT_EQ(stored->GetString("bundleHash"), testing::kBundleB);
  EXPECT_EQ(stored->GetString("stateHash"), nextHash);
  // One for each of the two deploys; the cursor write must not add to it.
  EXPECT_EQ(stored->GetInt("generation"), 2);
  auto current = currentDefinitions(*app);
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_EQ(triggersJSON(current->at(0).Triggers), triggersJSON(next.Triggers));

  auto cursors = qs::json::parseAny(stored->GetString("scheduleCursors"));
  ASSERT_TRUE(cursors && cursors->isMap()) << stored->GetString("scheduleCursors");
  const std::string dailyCursor = cronschedule::scheduleCursorID("daily", 0);
  const auto& map = cursors->asMap();
  ASSERT_TRUE(map.contains(dailyCursor));
  EXPECT_EQ(map.at(dailyCursor), qs::Any(cronschedule::scheduledKey("nightly", dailyCursor, fireAt)));
  EXPECT_TRUE(map.contains(cronschedule::scheduleCursorID("weekly", 0))) << "the deploy's new cursor is gone";
}

}  // namespace
}  // namespace tavix::appfunction
