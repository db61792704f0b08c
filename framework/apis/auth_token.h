#pragma once

// qsLoadAuthToken: the request's auth record from its auth token.

#include <string>

#include "framework/apis/middleware_ids.h"

namespace qs::apis {

// The "Authorization" header without a leading "Bearer " (any letter
// case; only when something follows it); "" when the header is missing.
[[nodiscard]] std::string getAuthTokenFromRequest(const core::RequestEvent& e);

// When the event has no auth record yet, finds the record of a valid
// token of type "auth" and sets it. A bad token is only logged (debug,
// "loadAuthToken failure"): the request goes on as a guest and routes that
// need auth refuse it themselves.
[[nodiscard]] Middleware LoadAuthToken();

}  // namespace qs::apis
