/*
 * Checks the schema helpers that need no running app: signup guards, rate-limit rules, the control
 * role gate and field editing. The rule and settings tests build values in memory and compare the
 * whole result, order included. The role test changes the real process environment and puts it
 * back afterwards.
 */
#include "internal/control/schema_steps.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tavix::control {
namespace {

TEST(AppendSignupFieldGuards, AddsMissingGuardsInOrder) {
  struct Case {
    std::string rule;
    std::vector<std::string> fields;
    std::string want;
    bool changed;
  };
  // In the fourth case "x" already occurs in the rule as a field, yet its guard is still added,
  // because only the full guard text counts. In the last, "a" is already guarded and only "b" is
  // appended, whatever the order of the names.
  const std::vector<Case> cases = {
      {"", {"role"}, "@request.body.role:isset = false", true},
      {"  ", {"a", "b"}, "@request.body.a:isset = false && @request.body.b:isset = false", true},
      {"@request.body.a:isset = false", {"a"}, "@request.body.a:isset = false", false},
      {"x = 1", {"a", "x"}, "x = 1 && @request.body.a:isset = false && @request.body.x:isset = false", true},
      {"@request.body.a:isset = false", {"b", "a"}, "@request.body.a:isset = false && @request.body.b:isset = false",
       true},
  };
  for (const auto& c : cases) {
    auto [rule, changed] = appendSignupFieldGuards(c.rule, c.fields);
    EXPECT_EQ(rule, c.want) << c.rule;
    EXPECT_EQ(changed, c.changed) << c.rule;
  }
}

// Builds a whole rule in one expression for the tables below; the numbers are the duration first,
// then the request count.
qs::core::RateLimitRule rule(std::string label, std::string audience, int64_t duration, int64_t max) {
  qs::core::RateLimitRule r;
  r.Label = std::move(label);
  r.Audience = std::move(audience);
  r.Duration = duration;
  r.MaxRequests = max;
  return r;
}

TEST(EnsurePasswordChangeRateLimit, AppendsCorrectsOrLeavesTheAuthRule) {
  const std::string label(kPasswordChangeRateLimitLabel);
  struct Case {
    const char* name;
    bool enabled;
    std::vector<qs::core::RateLimitRule> rules;
    bool changed;
    std::vector<qs::core::RateLimitRule> want;
  };
  // The third case has the right rule and still expects a change, since limits were switched off.
  // The last shows that a rule with an empty audience does not stand in for the "@auth" one, which
  // is appended after it.
  const std::vector<Case> cases = {
      {"none yet", true, {}, true, {rule(label, "@auth", 60, 5)}},
      {"already right", true, {rule(label, "@auth", 60, 5)}, false, {rule(label, "@auth", 60, 5)}},
      {"right but switched off", false, {rule(label, "@auth", 60, 5)}, true, {rule(label, "@auth", 60, 5)}},
      {"other limits corrected", true, {rule(label, "@auth", 10, 50)}, true, {rule(label, "@auth", 60, 5)}},
      {"another audience kept",
       true,
       {rule(label, "", 60, 5)},
       true,
       {rule(label, "", 60, 5), rule(label, "@auth", 60, 5)}},
  };
  for (const auto& c : cases) {
    qs::core::SettingsRecord settings;
    settings.RateLimits.Enabled = c.enabled;
    settings.RateLimits.Rules = c.rules;
    EXPECT_EQ(ensurePasswordChangeRateLimit(settings), c.changed) << c.name;
    EXPECT_TRUE(settings.RateLimits.Enabled) << c.name;
    EXPECT_EQ(settings.RateLimits.Rules, c.want) << c.name;
  }
}

TEST(RateLimitRules, AppendOnlyMissingAndRemoveByLabelAndAudience) {
  qs::core::RateLimitsConfig limits;
  EXPECT_TRUE(appendRateLimitRule(limits, "users:create", "", 60, 5));
  // Refused although audience and limits differ, because the label is already present. The final
  // comparison also proves that the first rule kept its values.
  EXPECT_FALSE(appendRateLimitRule(limits, "users:create", "@auth", 1, 1));
  limits.Rules.push_back(rule("x", "@auth", 1, 1));
  limits.Rules.push_back(rule("x", "", 1, 1));
  removeRateLimitRules(limits, "x", "@auth");
  ASSERT_EQ(limits.Rules.size(), 2u);
  // Index 0 is still "users:create", so index 1 is the "x" rule whose audience did not match the
  // removal.
  EXPECT_EQ(limits.Rules[1].Audience, "");
  removeRateLimitRules(limits, "x");
  EXPECT_EQ(limits.Rules, std::vector<qs::core::RateLimitRule>{rule("users:create", "", 60, 5)});
}

TEST(RoleGates, OnlyTheDigitOneCounts) {
  const char* saved = std::getenv("TAVIX_CONTROL");
  // Copied before the loop, since setenv may invalidate the text getenv returned. Afterwards
  // `saved` is only tested for null, which tells a variable that was unset from one that was
  // empty.
  const std::string restore = saved ? saved : "";
  for (const auto& [value, want] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"true", false}, {" 1", false}, {"01", false}, {"", false}}) {
    setenv("TAVIX_CONTROL", value, 1);
    EXPECT_EQ(controlRole(), want) << '"' << value << '"';
  }
  if (saved) {
    setenv("TAVIX_CONTROL", restore.c_str(), 1);
  } else {
    unsetenv("TAVIX_CONTROL");
  }
}

TEST(EnsureField, AddsOnlyAMissingName) {
  auto c = qs::core::NewBaseCollection("things");
  auto added = ensureField(*c, "title", R"("type":"text","required":true,"max":500)");
  ASSERT_TRUE(added);
  EXPECT_TRUE(*added);
  // The second call asks for another type, so the type check below shows that the existing text
  // field was neither replaced nor altered.
  added = ensureField(*c, "title", R"("type":"bool")");
  // This asserts that the call succeeded; the dereferenced value on the next line says whether a
  // field was added.
  ASSERT_TRUE(added);
  EXPECT_FALSE(*added);
  ASSERT_TRUE(c->Fields.GetByName("title"));
  EXPECT_EQ(c->Fields.GetByName("title")->Type(), "text");
  // "absent" was never added: removing an unknown name does nothing.
  removeFields(*c, {"title", "absent"});
  EXPECT_FALSE(c->Fields.GetByName("title"));
}

}  // namespace
}  // namespace tavix::control
