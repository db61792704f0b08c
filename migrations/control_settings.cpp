// The control-plane migrations that change the application settings: rate
// limits, the trusted proxy header and the superuser IP allow-list.

#include "migrations/control_steps.h"

namespace tavix::migrations {
namespace {

using control::appendRateLimitRule;
using control::hasRateLimitRule;
using control::removeRateLimitRules;

// The waitlist rule joins the rules already there: on a new data directory
// those are the framework's defaults, which keep superuser sign-in, OTP,
// OAuth2 and reset confirmation throttled.
qs::Status rateLimitsUp(App& app) {
  auto settings = app.Settings();
  if (hasRateLimitRule(settings->RateLimits, "waitlist:create")) return qs::ok();
  settings->RateLimits.Enabled = true;
  for (const auto& rule : qs::core::defaultSettingsRecord().RateLimits.Rules) {
    appendRateLimitRule(settings->RateLimits, rule.Label, rule.Audience, rule.Duration, rule.MaxRequests);
  }
  appendRateLimitRule(settings->RateLimits, "waitlist:create", "", 60, 10);
  control::setFleetTrustedProxy(*settings);
  return app.Save(settings);
}

qs::Status rateLimitsDown(App& app) {
  auto settings = app.Settings();
  removeRateLimitRules(settings->RateLimits, "waitlist:create");
  settings->RateLimits.Enabled = false;
  // The header goes; the proxies the operator named stay named.
  settings->TrustedProxy.Headers.clear();
  settings->TrustedProxy.UseLeftmostIP = false;
  return app.Save(settings);
}

struct LimitRule {
  const char* label;
  int64_t duration;
  int64_t maxRequests;
};

// Switches rate limiting on and appends the rules that are missing.
qs::Status appendLimits(App& app, std::initializer_list<LimitRule> rules) {
  auto settings = app.Settings();
  settings->RateLimits.Enabled = true;
  for (const auto& r : rules) appendRateLimitRule(settings->RateLimits, r.label, "", r.duration, r.maxRequests);
  return app.Save(settings);
}

// Removes every rule with one of the labels; the switch stays as it is.
qs::Status removeLimits(App& app, std::initializer_list<const char*> labels) {
  auto settings = app.Settings();
  for (const char* label : labels) removeRateLimitRules(settings->RateLimits, label);
  return app.Save(settings);
}

qs::Status signupRateLimitUp(App& app) {
  const auto limits = app.Settings()->rateLimits();
  if (hasRateLimitRule(limits, "users:create") && hasRateLimitRule(limits, "users:requestVerification")) {
    return qs::ok();
  }
  return appendLimits(app, {{"users:create", 60, 5}, {"users:requestVerification", 60, 3}});
}

qs::Status signupRateLimitDown(App& app) { return removeLimits(app, {"users:create", "users:requestVerification"}); }

qs::Status authRateLimitUp(App& app) {
  return appendLimits(app, {{"users:authWithPassword", 60, 10}, {"users:requestPasswordReset", 300, 3}});
}

qs::Status authRateLimitDown(App& app) {
  return removeLimits(app, {"users:authWithPassword", "users:requestPasswordReset"});
}

qs::Status superuserIPLockUp(App& app) {
  auto settings = app.Settings();
  control::setFleetTrustedProxy(*settings);
  settings->SuperuserIPs = {"127.0.0.1", "::1", "100.64.0.0/10"};
  return app.Save(settings);
}

qs::Status passwordChangeRateLimitUp(App& app) {
  auto settings = app.Settings();
  if (!control::ensurePasswordChangeRateLimit(*settings)) return qs::ok();
  return app.Save(settings);
}

qs::Status passwordChangeRateLimitDown(App& app) {
  auto settings = app.Settings();
  removeRateLimitRules(settings->RateLimits, control::kPasswordChangeRateLimitLabel, "@auth");
  return app.Save(settings);
}

[[maybe_unused]] const bool registered =
    registerControlMigration("1700000300_control_ratelimits", rateLimitsUp, rateLimitsDown) &&
    registerControlMigration("1700000600_control_signup_ratelimit", signupRateLimitUp, signupRateLimitDown) &&
    registerControlMigration("1700002100_control_auth_ratelimit", authRateLimitUp, authRateLimitDown) &&
    registerControlMigration("1700002500_control_superuser_ip_lock", superuserIPLockUp) &&
    registerControlMigration("1700003700_control_password_change_ratelimit", passwordChangeRateLimitUp,
                             passwordChangeRateLimitDown);

}  // namespace
}  // namespace tavix::migrations
