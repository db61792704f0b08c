#pragma once

// Outbound subscriptions: the rules a declaration must meet, and the
// breadcrumbs the package leaves on a subscription's row.

#include <string_view>

#include "framework/core/app.h"
#include "framework/tools/errors/error.h"
#include "internal/appwebhook/registrar.h"

namespace tavix::appwebhook {

[[nodiscard]] bool hostedMode();
// A config value decoded (keys matched without letter case).
[[nodiscard]] qs::Result<SubscriptionConfig> decodeSubscriptionConfig(std::string_view text);
[[nodiscard]] qs::Status validateSubscription(const Subscription& s, bool hosted);

// "blocked" with the message, the drop time and one more dropped event.
[[nodiscard]] qs::Status markSubscriptionIssue(qs::core::App& app, std::string_view recordID, std::string_view message);
// The latest delivery status and message; a failure is only logged.
void writeSubscriptionResult(qs::core::App& app, std::string_view recordID, std::string_view status,
                             std::string_view message);

}  // namespace tavix::appwebhook
