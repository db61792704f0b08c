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
  settings->TrustedProxy = {};
  return app.Save(settings);
}

qs::Status signupRateLimitUp(App& app) {
  auto settings = app.Settings();
  if (hasRateLimitRule(settings->RateLimits, "users:create") &&
      hasRateLimitRule(settings->RateLimits, "users:requestVerification")) {
    return qs::ok();
  }
  settings->RateLimits.Enabled = true;
  appendRateLimitRule(settings->RateLimits, "users:create", "", 60, 5);
  appendRateLimitRule(settings->RateLimits, "users:requestVerification", "", 60, 3);
  return app.Save(settings);
}

qs::Status signupRateLimitDown(App& app) {
  auto settings = app.Settings();
  removeRateLimitRules(settings->RateLimits, "users:create");
  removeRateLimitRules(settings->RateLimits, "users:requestVerification");
  return app.Save(settings);
}

qs::Status authRateLimitUp(App& app) {
  auto settings = app.Settings();
  settings->RateLimits.Enabled = true;
  appendRateLimitRule(settings->RateLimits, "users:authWithPassword", "", 60, 10);
  appendRateLimitRule(settings->RateLimits, "users:requestPasswordReset", "", 300, 3);
  return app.Save(settings);
}

qs::Status authRateLimitDown(App& app) {
  auto settings = app.Settings();
  removeRateLimitRules(settings->RateLimits, "users:authWithPassword");
  removeRateLimitRules(settings->RateLimits, "users:requestPasswordReset");
  return app.Save(settings);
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
