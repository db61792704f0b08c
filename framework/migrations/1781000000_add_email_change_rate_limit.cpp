// The default rate-limit rule for e-mail change requests joins settings
// that an earlier build stored without it (and leaves again on revert).
//
// A stored rule list is the owner's: the rule is only added, never put in
// place of one, and not at all where the list already decides for the
// route (a rule naming its action or its path) or holds no rule at all
// (every default was removed on purpose). A list that still carries the
// former defaults, or the owner's additions to them, gets it.

#include <algorithm>
#include <string_view>

#include "framework/core/app.h"
#include "framework/core/settings.h"
#include "framework/migrations/repair_migrations.h"

namespace qs::migrations {

namespace email_change_rate_limit_steps {

constexpr std::string_view kActionSuffix = ":requestEmailChange";
constexpr std::string_view kRoutePrefix = "/api/collections/";
constexpr std::string_view kRouteSuffix = "/request-email-change";

// Whether the rule's label is one the e-mail change route is looked up
// by: its action for a collection or any, its path with or without the
// method.
bool namesEmailChangeRequests(const core::RateLimitRule& rule) {
  std::string_view label = rule.Label;
  if (label.ends_with(kActionSuffix)) return true;
  if (const size_t blank = label.find(' '); blank != std::string_view::npos) label.remove_prefix(blank + 1);
  return label.starts_with(kRoutePrefix) && label.ends_with(kRouteSuffix);
}

core::RateLimitRule defaultRule() {
  const auto defaults = core::defaultSettingsRecord().RateLimits.Rules;
  auto it = std::find_if(defaults.begin(), defaults.end(),
                         [](const core::RateLimitRule& r) { return r.Label == core::kEmailChangeRateLimitLabel; });
  return it == defaults.end() ? core::RateLimitRule{} : *it;
}

Status up(core::App& app) {
  // The system migrations run before the stored settings are loaded; on a
  // new data directory this stores the defaults, which hold the rule.
  QS_TRY(app.ReloadSettings());
  auto settings = app.Settings();
  auto& rules = settings->RateLimits.Rules;
  if (rules.empty() || std::any_of(rules.begin(), rules.end(), namesEmailChangeRequests)) return ok();
  rules.push_back(defaultRule());
  return app.Save(settings);
}

Status down(core::App& app) {
  QS_TRY(app.ReloadSettings());
  auto settings = app.Settings();
  const core::RateLimitRule added = defaultRule();
  if (std::erase(settings->RateLimits.Rules, added) == 0) return ok();
  return app.Save(settings);
}

}  // namespace email_change_rate_limit_steps

core::Migration emailChangeRateLimitMigration() {
  return core::Migration{email_change_rate_limit_steps::up, email_change_rate_limit_steps::down,
                         "1781000000_add_email_change_rate_limit", nullptr};
}

}  // namespace qs::migrations
