/*
 * Pins the policy table and the shared patterns to expectations written out by hand, so a change
 * to either has to be repeated here. The first test compares the collection names, then the limits
 * and permitted operations of each, then a few single rules; the second runs sample texts through
 * the patterns and counts relay fields. Both only read the process-wide tables through the public
 * accessors, so they can run in any order.
 */
#include "internal/control/policies.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

namespace tavix::control {
namespace {

TEST(TavixdCollectionPolicies, TheEightCollectionsAndTheirLimits) {
  std::vector<std::string> names;
  // The policies are in a std::map, so the names come out sorted and the expected list has to be
  // alphabetical.
  for (const auto& [name, policy] : tavixdCollectionPolicies()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"audit", "boxes", "custom_domains", "dedicated_allocations",
                                             "metrics_daily", "placements", "users", "waitlist"}));
  // relay_devices does have an entry in relayCASAllowedFields(), which must not make it reachable
  // through the gateway policies.
  for (const char* absent : {"tavixd_services", "relay_devices", "stripe_subscriptions"}) {
    EXPECT_EQ(tavixdCollectionPolicy(absent), nullptr) << absent;
  }
  // The three flags stand for a non-empty createFields, a non-empty updateFields and canDelete.
  // readFields is a count, so adding or removing one readable field fails here until the number is
  // adjusted.
  struct Case {
    const char* name;
    int64_t maxList;
    bool canCreate, canUpdate, canDelete;
    size_t readFields;
  };
  for (const auto& c : std::vector<Case>{{"users", 500, true, true, false, 32},
                                         {"waitlist", 500, false, true, true, 5},
                                         {"audit", 500, true, false, false, 8},
                                         {"metrics_daily", 400, true, true, false, 10},
                                         {"boxes", 500, true, true, true, 8},
                                         {"placements", 1000, false, true, false, 15},
                                         {"dedicated_allocations", 500, false, true, false, 17},
                                         {"custom_domains", 1000, true, true, true, 15}}) {
    const auto* p = tavixdCollectionPolicy(c.name);
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->maxList, c.maxList) << c.name;
    EXPECT_EQ(!p->createFields.empty(), c.canCreate) << c.name;
    EXPECT_EQ(!p->updateFields.empty(), c.canUpdate) << c.name;
    EXPECT_EQ(p->canDelete, c.canDelete) << c.name;
    EXPECT_EQ(p->readFields.size(), c.readFields) << c.name;
  }
  const auto* users = tavixdCollectionPolicy("users");
  // suspendedReason is the special case in this list: users may have it updated, yet it must stay
  // out of the readable fields.
  for (const char* secret : {"password", "tokenKey", "emailVisibility", "suspendedReason"}) {
    EXPECT_EQ(std::count(users->readFields.begin(), users->readFields.end(), secret), 0) << secret;
  }
  EXPECT_FALSE(tavixdCollectionPolicy("boxes")->updateFields.contains("name"));
  EXPECT_EQ(tavixdCollectionPolicy("audit")->filterFields.at("at"), std::set<std::string>{">="});
  EXPECT_TRUE(tavixdCollectionPolicy("placements")->sorts.empty());
}

TEST(ControlPatterns, MatchWholeTexts) {
  EXPECT_TRUE(RE2::FullMatch("2026-12", billingPeriodPattern()));
  EXPECT_FALSE(RE2::FullMatch("2026-13", billingPeriodPattern()));
  EXPECT_FALSE(RE2::FullMatch("2026-1", billingPeriodPattern()));
  EXPECT_TRUE(RE2::FullMatch("cus_ABC123", stripeIdPattern()));
  EXPECT_FALSE(RE2::FullMatch("cus-1", stripeIdPattern()));
  EXPECT_TRUE(RE2::FullMatch("past_due", stripeWordPattern()));
  std::string field, op, value;
  // The raw string holds a backslash before the inner quote, so the value must run on past that
  // quote to the last one. The captured value keeps its outer quotes and the backslash.
  EXPECT_TRUE(RE2::FullMatch(R"(slug = "a\"b")", tavixdFilterTermPattern(), &field, &op, &value));
  EXPECT_EQ(field, "slug");
  EXPECT_EQ(op, "=");
  EXPECT_EQ(value, R"("a\"b")");
  EXPECT_FALSE(RE2::FullMatch(R"(slug ~ "a")", tavixdFilterTermPattern()));
  EXPECT_EQ(relayCASAllowedFields().at("relay_devices").size(), 10u);
  EXPECT_EQ(relayCASAllowedFields().at("relay_enrollments").size(), 17u);
}

}  // namespace
}  // namespace tavix::control
