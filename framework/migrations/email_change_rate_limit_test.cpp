// The default e-mail change rate-limit rule and the settings that earlier
// builds stored: the rule joins the list they hold unless that list
// already decides for the route, and leaves again on revert.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/core/base_app.h"
#include "framework/core/core_test_support.h"
#include "framework/core/settings.h"
#include "framework/migrations/migrations.h"
#include "framework/migrations/repair_migrations.h"

namespace qs::migrations {
namespace {

using Rules = std::vector<core::RateLimitRule>;

// Must equal the journal name of the migration: storedByAnEarlierBuild deletes the row with this
// name, and a mismatch would delete nothing, so the next bootstrap would skip the migration.
constexpr const char* kMigrationFile = "1781000000_add_email_change_rate_limit";

// The rules an earlier build stored by default.
Rules formerDefaults() {
  // The order counts, since the lists are compared element by element. The revert test also
  // expects today's defaults without kAdded to equal this list.
  return {{"*:auth", "", 3, 2}, {"*:create", "", 5, 20}, {"/api/batch", "", 1, 3}, {"/api/", "", 10, 300}};
}

// Spelled out with its numbers, so the tests notice when the migration adds other values under the
// same label.
const core::RateLimitRule kAdded{std::string(core::kEmailChangeRateLimitLabel), "", 300, 3};

// The tests work on one data directory that outlives the app object: stored settings and journal
// rows carry over from one bootstrap() to the next, which is how a restart after an upgrade is
// played through.
class EmailChangeRateLimitMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterSystemMigrations(); }
  void TearDown() override {
    if (app) (void)app->ResetBootstrapState();
  }

  // Resets the app before opening its directory again, so that two live apps don't overlap here. A
  // failed ASSERT leaves only this helper; the calling test goes on.
  void bootstrap() {
    if (app) (void)app->ResetBootstrapState();
    core::BaseAppConfig config;
    config.DataDir = (std::filesystem::path(dir.path()) / "data").string();
    app = core::BaseApp::New(config);
    auto st = app->Bootstrap();
    ASSERT_TRUE(st) << st.error().message();
  }

  // The data directory as an earlier build left it: these rules stored,
  // the migration not yet applied.
  void storedByAnEarlierBuild(const Rules& rules) {
    // Two steps make the old state: saving replaces the rules in the settings, and deleting the
    // journal row makes the migration pending again. Nothing runs until the caller bootstraps once
    // more.
    auto settings = app->Settings();
    settings->RateLimits.Rules = rules;
    ASSERT_TRUE(app->Save(settings));
    auto db = app->DB();
    ASSERT_TRUE(db);
    auto forget = (*db)->NewQuery("DELETE FROM {{_migrations}} WHERE [[file]] = {:file}");
    ASSERT_TRUE(forget.Bind("file", std::string(kMigrationFile)).Execute());
  }

  // The rules stored in the settings row (not the live copy).
  Rules storedRules() {
    // Reads through a second app on the same directory, because the first may hold a live copy
    // that differs from the row. Bootstrapping also applies pending migrations, so the result is
    // the plain stored state only while the journal is complete.
    core::BaseAppConfig config;
    config.DataDir = app->DataDir();
    auto fresh = core::BaseApp::New(config);
    EXPECT_TRUE(fresh->Bootstrap());
    // Copied before the reset, so the returned list doesn't depend on the short-lived app.
    Rules rules = fresh->Settings()->rateLimits().Rules;
    (void)fresh->ResetBootstrapState();
    return rules;
  }

  core::testing::TempDir dir;
  std::shared_ptr<core::BaseApp> app;
};

// The migration runs on a new directory too, where the defaults already hold its rule; equality
// with the defaults shows that it isn't added twice.
TEST_F(EmailChangeRateLimitMigrationTest, ANewDataDirectoryHasTheDefaults) {
  bootstrap();
  EXPECT_EQ(app->Settings()->rateLimits().Rules, core::defaultSettingsRecord().RateLimits.Rules);
  EXPECT_EQ(storedRules(), core::defaultSettingsRecord().RateLimits.Rules);
}

// Each case stores a list, restarts and compares. A list that already decides for the route stays
// as it is, others get kAdded at the end, and an empty list stays empty.
TEST_F(EmailChangeRateLimitMigrationTest, StoredRulesGetTheRuleUnlessTheyDecideForTheRoute) {
  // Takes the list by value and appends, so calls can be nested: with(with(formerDefaults(),
  // unrelated), kAdded) is the four defaults, then unrelated, then kAdded.
  auto with = [](Rules rules, const core::RateLimitRule& more) {
    rules.push_back(more);
    return rules;
  };
  const core::RateLimitRule ownAction{"users:requestEmailChange", "", 60, 1};
  // A rule limited to "@auth" counts as deciding for the route, whereas guestPrefix below, limited
  // to "@guest", does not.
  const core::RateLimitRule ownRoute{"POST /api/collections/users/request-email-change", "@auth", 60, 1};
  const core::RateLimitRule ownPath{"/api/collections/users/request-email-change", "", 60, 1};
  const core::RateLimitRule ownAsterisk{"*:requestEmailChange", "@auth", 10, 1};
  const core::RateLimitRule unrelated{"users:create", "", 60, 5};
  // A label ending in a slash is a prefix. The "/api/" rule covers the route too, but lists
  // holding it still get the new rule, even with changed numbers; only the narrower prefixes here
  // keep it out.
  const core::RateLimitRule ownCollectionPrefix{"/api/collections/users/", "", 10, 1000};
  const core::RateLimitRule ownPostPrefix{"POST /api/collections/", "", 10, 1000};
  const core::RateLimitRule ownRoutePrefix{"/api/collections/users/request-email-change/", "", 10, 1000};
  // Shares "/api/collections/users/" with the route but continues with "records/", so it doesn't
  // match "request-email-change".
  const core::RateLimitRule recordsPrefix{"/api/collections/users/records/", "", 10, 1000};
  const core::RateLimitRule getPrefix{"GET /api/collections/users/", "", 10, 1000};
  const core::RateLimitRule guestPrefix{"/api/collections/users/", "@guest", 10, 1000};
  // Rules for a collection without the route (no auth collection) cover no
  // e-mail change request; the route finds its collection by name without
  // regard to case.
  const core::RateLimitRule otherCollectionPrefix{"/api/collections/posts/", "", 10, 1000};
  const core::RateLimitRule otherCollectionAction{"posts:requestEmailChange", "", 60, 1};
  const core::RateLimitRule otherCollectionRoute{"POST /api/collections/posts/request-email-change", "", 60, 1};
  const core::RateLimitRule otherCasePrefix{"/api/collections/USERS/", "", 10, 1000};
  struct Case {
    const char* name;
    Rules stored;
    Rules want;
  } cases[] = {
      {"the former defaults", formerDefaults(), with(formerDefaults(), kAdded)},
      {"the former defaults and an own rule", with(formerDefaults(), unrelated),
       with(with(formerDefaults(), unrelated), kAdded)},
      {"changed defaults", {{"*:auth", "", 10, 5}, {"/api/", "", 60, 100}},
       {{"*:auth", "", 10, 5}, {"/api/", "", 60, 100}, kAdded}},
      {"an own rule for the action of one collection", with(formerDefaults(), ownAction),
       with(formerDefaults(), ownAction)},
      {"an own rule for the action of every collection", with(formerDefaults(), ownAsterisk),
       with(formerDefaults(), ownAsterisk)},
      {"an own rule for the route", with(formerDefaults(), ownRoute), with(formerDefaults(), ownRoute)},
      {"an own rule for the route's path", with(formerDefaults(), ownPath), with(formerDefaults(), ownPath)},
      {"an own path prefix covering one collection's routes", with(formerDefaults(), ownCollectionPrefix),
       with(formerDefaults(), ownCollectionPrefix)},
      {"an own prefix for POST requests to every collection", with(formerDefaults(), ownPostPrefix),
       with(formerDefaults(), ownPostPrefix)},
      {"an own prefix of the route itself", with(formerDefaults(), ownRoutePrefix),
       with(formerDefaults(), ownRoutePrefix)},
      {"a prefix of other routes", with(formerDefaults(), recordsPrefix),
       with(with(formerDefaults(), recordsPrefix), kAdded)},
      {"a prefix for another method", with(formerDefaults(), getPrefix),
       with(with(formerDefaults(), getPrefix), kAdded)},
      {"a prefix for guests only", with(formerDefaults(), guestPrefix),
       with(with(formerDefaults(), guestPrefix), kAdded)},
      {"a prefix of a collection without the route", with(formerDefaults(), otherCollectionPrefix),
       with(with(formerDefaults(), otherCollectionPrefix), kAdded)},
      {"the action of a collection without the route", with(formerDefaults(), otherCollectionAction),
       with(with(formerDefaults(), otherCollectionAction), kAdded)},
      {"the route of a collection without it", with(formerDefaults(), otherCollectionRoute),
       with(with(formerDefaults(), otherCollectionRoute), kAdded)},
      {"a prefix naming an auth collection in other letter case", with(formerDefaults(), otherCasePrefix),
       with(formerDefaults(), otherCasePrefix)},
      {"every rule removed", {}, {}},
  };
  // The first start creates the settings and the journal that storedByAnEarlierBuild then alters.
  bootstrap();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storedByAnEarlierBuild(c.stored);
    bootstrap();
    // Both copies are checked because a migration could update the row and leave the running app
    // with the old rules, or the reverse.
    EXPECT_EQ(app->Settings()->rateLimits().Rules, c.want) << "the live settings";
    EXPECT_EQ(storedRules(), c.want) << "the stored settings";
  }
}

// Calls the migration's Down on two stored lists: one with the rule exactly as added, one with the
// same label but other numbers.
TEST_F(EmailChangeRateLimitMigrationTest, RevertingRemovesOnlyTheAddedRule) {
  bootstrap();
  // Has the label of kAdded but 60 and 10 in place of 300 and 3, so a revert that matched by label
  // alone would wrongly remove it.
  const core::RateLimitRule tuned{std::string(core::kEmailChangeRateLimitLabel), "", 60, 10};
  struct Case {
    const char* name;
    Rules stored;
    Rules want;
  } cases[] = {
      {"the added rule", core::defaultSettingsRecord().RateLimits.Rules, formerDefaults()},
      {"the rule as its owner changed it", {{"*:auth", "", 3, 2}, tuned}, {{"*:auth", "", 3, 2}, tuned}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = app->Settings();
    settings->RateLimits.Rules = c.stored;
    ASSERT_TRUE(app->Save(settings));
    // Down is called directly and not through the runner, so the journal row stays. Otherwise the
    // bootstrap inside storedRules() would apply the migration again and put the rule back.
    auto st = app->RunInTransaction([](core::App& txApp) { return emailChangeRateLimitMigration().Down(txApp); });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(storedRules(), c.want);
  }
}

}  // namespace
}  // namespace qs::migrations
