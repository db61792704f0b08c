// The default rate-limit rule for e-mail change requests joins settings
// that an earlier build stored without it (and leaves again on revert).
//
// A stored rule list is the owner's: the rule is only added, never put in
// place of one, and not at all where the list already decides for the
// route (a rule naming its action or its path, or an own path prefix
// covering it) or holds no rule at all (every default was removed on
// purpose). A list that still carries the
// former defaults, or the owner's additions to them, gets it.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/app.h"
#include "framework/core/settings.h"
#include "framework/migrations/repair_migrations.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::migrations {

namespace email_change_rate_limit_steps {

constexpr std::string_view kActionSuffix = ":requestEmailChange";
constexpr std::string_view kRoutePrefix = "/api/collections/";
constexpr std::string_view kRouteSuffix = "/request-email-change";

constexpr std::string_view kStockPathPrefix = "/api/";

// The auth collections, whose records have the route: a rule decides only
// for a route it covers.
struct AuthCollection {
  std::string id;
  std::string name;
};

bool names(const AuthCollection& c, std::string_view segment, bool asPath) {
  // The route finds its collection by id, or by name without regard to
  // case; an action label carries the name as it is.
  if (!asPath) return segment == c.name;
  return segment == c.id || textfmt::equalFoldAscii(segment, c.name);
}

bool anyNamed(const std::vector<AuthCollection>& auth, std::string_view segment, bool asPath) {
  return std::any_of(auth.begin(), auth.end(), [&](const AuthCollection& c) { return names(c, segment, asPath); });
}

// Whether a path prefix (a label ending in "/", matched against the
// request path and a "/" after it) covers the route of an auth collection.
bool prefixCoversRoute(std::string_view prefix, const std::vector<AuthCollection>& auth) {
  constexpr std::string_view wholeRoute = "/api/collections/{collection}/request-email-change/";
  if (std::string_view(kRoutePrefix).starts_with(prefix)) return true;  // "/", "/api/", "/api/collections/"
  if (!prefix.starts_with(kRoutePrefix)) return false;
  std::string_view rest = prefix.substr(kRoutePrefix.size());  // "<collection>/" then perhaps more
  const size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  if (!anyNamed(auth, rest.substr(0, slash), true)) return false;
  rest.remove_prefix(slash);
  return wholeRoute.ends_with(rest) && rest.starts_with('/');
}

// Whether the rule decides for e-mail change requests, so the default
// must not be put before it: a label the route is looked up by (its
// action for an auth collection or any, its path with or without the
// method), or a path prefix of the owner's that covers the route (any but
// the stock "/api/", which the defaults always carried beside the rules
// for single routes). The action labels are looked up first, so an added
// "*:requestEmailChange" would win over such a prefix. A rule for the path
// or action of a collection without the route (one that is no auth
// collection, or none at all) covers no such request.
bool decidesForEmailChangeRequests(const core::RateLimitRule& rule, const std::vector<AuthCollection>& auth) {
  std::string_view label = rule.Label;
  if (label.ends_with(kActionSuffix)) {
    const std::string_view collection = label.substr(0, label.size() - kActionSuffix.size());
    return collection == "*" || anyNamed(auth, collection, false);
  }
  bool withMethod = false;
  if (const size_t blank = label.find(' '); blank != std::string_view::npos) {
    if (label.substr(0, blank) != "POST") return false;
    label.remove_prefix(blank + 1);
    withMethod = true;
  }
  if (label.starts_with(kRoutePrefix) && label.ends_with(kRouteSuffix) &&
      label.size() > kRoutePrefix.size() + kRouteSuffix.size()) {
    return anyNamed(auth, label.substr(kRoutePrefix.size(), label.size() - kRoutePrefix.size() - kRouteSuffix.size()),
                    true);
  }
  if (!label.ends_with('/') || rule.Audience == "@guest") return false;
  if (!withMethod && label == kStockPathPrefix) return false;
  return prefixCoversRoute(label, auth);
}

Result<std::vector<AuthCollection>> authCollections(core::App& app) {
  QS_ASSIGN_OR_RETURN(auto found, app.FindAllCollections({"auth"}));
  std::vector<AuthCollection> out;
  out.reserve(found.size());
  for (const auto& c : found) out.push_back({c->Id, c->Name});
  return out;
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
  if (rules.empty()) return ok();
  QS_ASSIGN_OR_RETURN(const auto auth, authCollections(app));
  if (std::any_of(rules.begin(), rules.end(),
                  [&](const core::RateLimitRule& r) { return decidesForEmailChangeRequests(r, auth); })) {
    return ok();
  }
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
