#pragma once

// The building blocks of the control-plane migrations and of the hosted
// lock-down that also runs at every hosted start: the role gates, field and
// rule helpers, the rate-limit rule list, the reserved ids of the service
// collections.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/app.h"
#include "framework/core/collection.h"
#include "framework/core/settings.h"
#include "framework/tools/errors/error.h"

namespace tavix::control {

// The environment variable is exactly "1" (unset, "true" or " 1" are not).
[[nodiscard]] bool envFlagIsOne(const char* name);
// TAVIX_CONTROL is exactly "1" (no trimming: " 1", "true" and "01" are no
// control plane). Read afresh at every call.
[[nodiscard]] bool controlRole();
// TAVIX_CLOUD is exactly "1".
[[nodiscard]] bool cloudRole();
// Neither of the two: an app run on a developer's machine.
[[nodiscard]] bool localAppRole();

inline constexpr std::string_view kOwnOrAdminRule = "id = @request.auth.id || @request.auth.role = 'admin'";
inline constexpr std::string_view kAdminRule = "@request.auth.role = 'admin'";
inline constexpr std::string_view kRelayServiceRule =
    "@request.auth.collectionName = 'relay_services' && @request.auth.verified = true";
inline constexpr std::string_view kTavixdScopeRule =
    "verified = true && ((scope = 'router' && boxId = '') || (scope = 'worker' && boxId != ''))";
inline constexpr std::string_view kTavixdServicesId = "tavixdservices1";
inline constexpr std::string_view kRelayServicesId = "relayservices01";
inline constexpr std::string_view kPasswordChangeRateLimitLabel = "POST /api/tavix/account/change-password";

// The collection of that name or id; null when the lookup finds none or
// fails (the creating steps treat both as absent).
[[nodiscard]] qs::core::CollectionPtr findCollectionOrNull(qs::core::App& app, std::string_view name);

// Appends the field `name` with the settings of `settingsJSON` (the members
// of the field's JSON object without "name", such as
// R"("type":"text","required":true)") when the collection has no field of
// exactly that name. Returns whether it added one.
[[nodiscard]] qs::Result<bool> ensureField(qs::core::Collection& c, std::string_view name,
                                           std::string_view settingsJSON);
// Removes each named field that exists.
void removeFields(qs::core::Collection& c, std::initializer_list<std::string_view> names);

// Sets the five record rules to one value (nullopt: superusers only).
void setRecordRules(qs::core::Collection& c, const std::optional<std::string>& rule);

// "@request.body.<field>:isset = false".
[[nodiscard]] std::string signupGuard(std::string_view field);
// Appends the guard of each name the rule does not already contain, joined
// with " && " (a blank rule becomes the first guard). Returns the rule and
// whether it changed.
[[nodiscard]] std::pair<std::string, bool> appendSignupFieldGuards(std::string rule,
                                                                   const std::vector<std::string>& fields);

// Rate-limit rules of the settings.
[[nodiscard]] bool hasRateLimitRule(const qs::core::RateLimitsConfig& limits, std::string_view label);
// Appends the rule when no rule with its label exists; returns whether it
// did.
bool appendRateLimitRule(qs::core::RateLimitsConfig& limits, std::string_view label, std::string_view audience,
                         int64_t duration, int64_t maxRequests);
// Removes every rule with the label (and, when given, the audience).
void removeRateLimitRules(qs::core::RateLimitsConfig& limits, std::string_view label,
                          std::optional<std::string_view> audience = std::nullopt);
// Enables rate limits and makes sure the password-change rule for
// signed-in clients allows 5 requests per 60 s. Returns whether the
// settings changed.
bool ensurePasswordChangeRateLimit(qs::core::SettingsRecord& settings);

// The trusted proxy header of the fleet's front proxies. The framework
// believes it only from the proxies the settings name (by default the
// host's own loopback), so a client connecting directly cannot name its
// own address; the named proxies are the operator's and stay as they are.
void setFleetTrustedProxy(qs::core::SettingsRecord& settings);

// The sample collection's public rules become superuser-only (rules that
// carry a text are kept). Saves only when a rule changed; a missing `todos`
// is no error.
[[nodiscard]] qs::Status lockSampleCollection(qs::core::App& app);
// The hosted app settings: the fleet's trusted proxy and superusers served
// only from loopback. Saves the settings.
[[nodiscard]] qs::Status applyHostedAppSettings(qs::core::App& app);
// Every start of a hosted or control-plane process: the sample collection
// locked again and, for a hosted app, its settings applied again (only when
// they differ), so a directory first served locally is locked once it is
// hosted.
void bindHostedLockdown(qs::core::App& app);

// Gives the named collection the reserved id, moving the relation fields,
// external auths, auth origins, MFA and OTP records that point at it.
[[nodiscard]] qs::Status normalizeControlAuthCollectionID(qs::core::App& app, std::string_view name,
                                                          std::string_view reservedId);

// The trigger that refuses to delete an account Stripe still knows unless
// the deletion was authorised.
inline constexpr std::string_view kBillingSafeDeleteTrigger =
    "CREATE TRIGGER IF NOT EXISTS tavix_billing_safe_user_delete BEFORE DELETE ON users FOR EACH ROW "
    "WHEN (COALESCE(OLD.stripeCustomerId, '') != '' OR OLD.stripeCheckoutAttempt IS NOT NULL) "
    "AND COALESCE(OLD.billingDeletionAuthorization, '') = '' "
    "BEGIN SELECT RAISE(ABORT, 'billing-safe user deletion required'); END";

}  // namespace tavix::control
