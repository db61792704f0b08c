/*
 * Checks the three public helpers of the feedback board without a server or database. The title
 * and error tests compare plain strings. The access test builds an unsaved account record for each
 * case and passes it through the real billing rules, with sync times set relative to the current
 * clock because feedbackAccessAllowed reads that clock itself.
 */
#include "internal/control/feedback.h"

#include <gtest/gtest.h>

#include "framework/core/collection.h"
#include "internal/control/access.h"
#include "internal/control/rfc3339.h"

namespace tavix::control {
namespace {

// Covers mixed runs of tabs, line breaks and blanks, a title that collapses to nothing, and
// accented letters that must come through byte for byte.
TEST(FeedbackTitle, TrimmedWithSingleBlanks) {
  EXPECT_EQ(collapseFeedbackTitle("  Dark \t\t mode\n please  "), "Dark mode please");
  EXPECT_EQ(collapseFeedbackTitle("\t"), "");
  EXPECT_EQ(collapseFeedbackTitle("Zoë  café"), "Zoë café");
}

// The first two messages match by different routes, column name and index name. The third is also
// a uniqueness failure but concerns votes, so it must not be reported as a duplicate title.
TEST(FeedbackUniqueError, RecognisesTheNormalisedTitleIndex) {
  EXPECT_TRUE(feedbackUniqueError(qs::Error("UNIQUE constraint failed: feature_requests.normalizedTitle")));
  EXPECT_TRUE(feedbackUniqueError(qs::Error("index idx_feature_requests_normalized_title")));
  EXPECT_FALSE(feedbackUniqueError(qs::Error("UNIQUE constraint failed: feature_request_votes.voter")));
}

// An account record with the billing fields the access rules read.
qs::core::RecordPtr accountWith(const qs::Any::Map& values) {
  // Each call builds its own collection, so no case can affect another. Fields a case does not set
  // stay at their empty value, which lets a case name only what matters to it.
  auto users = qs::core::NewAuthCollection("users");
  for (const char* text : {"role", "planTier", "planBillingState", "planLastStripeSyncAt", "planPeriodEnd",
                           "planGraceEndsAt", "relayLastStripeSyncAt", "testEnvLastStripeSyncAt"}) {
    (void)users->Fields.AddMarshaledJSON(std::string(R"({"type":"text","name":")") + text + "\"}");
  }
  for (const char* number : {"quotaApps", "quotaRelay"}) {
    (void)users->Fields.AddMarshaledJSON(std::string(R"({"type":"number","name":")") + number + "\"}");
  }
  for (const char* flag : {"quotaTestEnv", "relayBillingManaged", "testEnvBillingManaged"}) {
    (void)users->Fields.AddMarshaledJSON(std::string(R"({"type":"bool","name":")") + flag + "\"}");
  }
  for (const char* map : {"appTierCapacity", "builderTierBilling"}) {
    (void)users->Fields.AddMarshaledJSON(std::string(R"({"type":"json","name":")") + map + "\"}");
  }
  auto record = qs::core::NewRecord(users);
  for (const auto& [key, value] : values) record->Set(key, value);
  return record;
}

TEST(FeedbackAccess, PaidPlansAddOnsAndAdmins) {
  const auto now = std::chrono::system_clock::now();
  // One hour counts as a fresh sync and 73 hours as too old, so the cases stay clear of the limit
  // itself and a slow run cannot change the result. Both times are cut to whole seconds before
  // formatting.
  const std::string fresh = formatRfc3339(std::chrono::floor<std::chrono::seconds>(now) - std::chrono::hours(1));
  const std::string stale = formatRfc3339(std::chrono::floor<std::chrono::seconds>(now) - std::chrono::hours(73));
  struct Case {
    const char* name;
    qs::Any::Map values;
    bool eligible;
  };
  // Several cases come in pairs that differ in one fact: the same plan with and without apps, the
  // same active plan synced recently or too long ago. A relay quota passes when it is not
  // billing-managed, but needs a recent sync once it is. The tier key " Grow " has blanks and a
  // capital on purpose, so the lookup must accept an untidy name.
  const std::vector<Case> cases = {
      {"no plan", {}, false},
      {"admin", {{"role", qs::Any("admin")}}, true},
      {"plan without Stripe", {{"planTier", qs::Any("launch")}, {"quotaApps", qs::Any(1)}}, true},
      {"plan without apps", {{"planTier", qs::Any("launch")}}, false},
      {"active and synced",
       {{"planTier", qs::Any("grow")}, {"quotaApps", qs::Any(2)}, {"planBillingState", qs::Any("active")},
        {"planLastStripeSyncAt", qs::Any(fresh)}},
       true},
      {"active but stale",
       {{"planTier", qs::Any("grow")}, {"quotaApps", qs::Any(2)}, {"planBillingState", qs::Any("active")},
        {"planLastStripeSyncAt", qs::Any(stale)}},
       false},
      {"reconciling", {{"planTier", qs::Any("grow")}, {"quotaApps", qs::Any(2)}, {"planBillingState", qs::Any("reconciling")}},
       false},
      {"relay granted outside Stripe", {{"quotaRelay", qs::Any(1)}}, true},
      {"relay billed but stale",
       {{"quotaRelay", qs::Any(1)}, {"relayBillingManaged", qs::Any(true)}, {"relayLastStripeSyncAt", qs::Any(stale)}},
       false},
      {"test environment", {{"quotaTestEnv", qs::Any(true)}}, true},
      {"a usable tier", {{"appTierCapacity", qs::Any(qs::Any::Map{{" Grow ", qs::Any(1)}})}}, true},
  };
  // The case name is printed on failure, since the compared values are only true or false and
  // would not show which case broke.
  for (const auto& c : cases) EXPECT_EQ(feedbackAccessAllowed(*accountWith(c.values)), c.eligible) << c.name;
}

}  // namespace
}  // namespace tavix::control
