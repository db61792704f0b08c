#pragma once

// Rate limits: requests counted per client IP in fixed windows against the
// settings' rules. The global middleware applies route labels to every
// request; routes that know their collection check collection-action
// labels instead; other code checks a rule of its own. The counters live
// in memory only, in the app store, and are dropped after every settings
// reload.

#include <string>
#include <string_view>
#include <vector>

#include "framework/apis/middleware_ids.h"
#include "framework/core/collection.h"
#include "framework/core/settings.h"

namespace qs::apis {

// The app-store key of the limiters, the clean-up job and the settings
// handler that drops them.
inline constexpr std::string_view kRateLimitersStoreKey = "__qsRateLimiters__";
inline constexpr std::string_view kRateLimitersCronId = "__qsRateLimitersCleanup__";
inline constexpr std::string_view kRateLimitersCronExpr = "2 * * * *";
inline constexpr std::string_view kRateLimitersSettingsHookId = "__qsRateLimitersSettingsHook__";

// The global middleware qsRateLimit (priority -1000).
[[nodiscard]] Middleware RateLimit();

// A route middleware that replaces the global one (same id and priority):
// the collection named by the path parameter, then
// checkCollectionRateLimit with the action labels. A collection that
// cannot be found answers 404 "Missing or invalid collection context.".
[[nodiscard]] Middleware collectionPathRateLimit(std::string collectionPathParam, std::vector<std::string> actions);

// The rule for the collection's action labels ("posts:list", "*:list"),
// then the request's route labels, when rate limiting applies; 429 when
// the client used up the window. The counter is per collection, route
// pattern, actions and audience.
[[nodiscard]] Status checkCollectionRateLimit(core::RequestEvent& e, const core::Collection& collection,
                                              const std::vector<std::string>& actions);

// Counts the request against `rule` in the limiter `limiterId`, whatever
// the settings say (callers that honour them ask skipRateLimit first).
// 429 "Too Many Requests." when refused; a request outside the rule's
// audience, or one whose limiter or client key cannot be had, is allowed.
[[nodiscard]] Status checkRateLimit(core::RequestEvent& e, std::string_view limiterId,
                                    const core::RateLimitRule& rule);

// Whether the settings' rules do not apply: rate limiting is off, the
// requester is a superuser, or the client IP is excluded.
[[nodiscard]] bool skipRateLimit(core::RequestEvent& e);

// "<METHOD> <path>", then "<path>".
[[nodiscard]] std::vector<std::string> defaultRateLimitLabels(const core::RequestEvent& e);
// "" and "@auth" for an authenticated request, "" and "@guest" otherwise.
[[nodiscard]] std::vector<std::string> defaultRateLimitAudience(const core::RequestEvent& e);

// Drops the app's limiters, their clean-up job and their settings handler.
void destroyRateLimitersStore(core::App& app);

}  // namespace qs::apis
