#pragma once

// The OAuth2 redirect relay, GET and POST /api/oauth2-redirect, for
// clients that cannot take the provider's redirect themselves (browser
// pop-ups): the provider's state, code and error go as the message
// "@oauth2" to the realtime client whose id is the state and which
// subscribed to "@oauth2"; the browser then lands on the administration
// application's success or failure page.

#include <chrono>
#include <string_view>

#include "framework/core/app.h"
#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"

namespace qs::apis {

// The subscription and message name of the relay.
inline constexpr std::string_view kOAuth2RealtimeTopic = "@oauth2";
// The realtime client value holding the address that opened its stream.
inline constexpr std::string_view kRealtimeClientIPKey = "qsRealtimeClientIP";
// Where the browser lands (relative to /api/oauth2-redirect).
inline constexpr std::string_view kOAuth2RedirectSuccessPage = "../_/#/auth/oauth2-redirect-success";
inline constexpr std::string_view kOAuth2RedirectFailurePage = "../_/#/auth/oauth2-redirect-failure";
// How long the Apple user name of a redirect waits for its sign-in.
inline constexpr std::chrono::seconds kAppleRedirectNameTTL{60};

// The route action of GET and POST /api/oauth2-redirect; it always answers
// itself (307 after GET, 303 after POST) and never with an error status.
[[nodiscard]] Status oauth2SubscriptionRedirect(core::RequestEvent& e);

// Keeps the full name in Apple's redirect "user" data ({"name":
// {"firstName","lastName"}}, cut to 150 bytes) under `key` for a minute.
// Empty data does nothing; a key over 1000 bytes or data that is no such
// JSON object fails.
[[nodiscard]] Status parseAndStoreAppleRedirectName(const core::AppPtr& app, std::string_view key,
                                                    std::string_view appleUser);

}  // namespace qs::apis
