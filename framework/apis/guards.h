#pragma once

// Route guards: middlewares that refuse a request before its handler runs
// unless it carries the right authentication, and the marker that keeps a
// route's successful requests out of the request log. All run at priority
// 0, after the default middlewares (so the auth record is loaded and the
// route's rate limit applied), and answer through API errors, never
// writing a response themselves.

#include <string>
#include <string_view>
#include <vector>

#include "framework/apis/middleware_ids.h"

namespace qs::apis {

// The 401 answer's text to a request without an auth record that verifies.
inline constexpr std::string_view kMissingAuthMessage = "The request requires valid record authorization token.";

// An auth record is required; with names given, its collection's name must
// be one of them (exact comparison; superusers are not exempt).
[[nodiscard]] Middleware RequireAuth(std::vector<std::string> collectionNames = {});

// RequireAuth limited to the superusers collection.
[[nodiscard]] Middleware RequireSuperuserAuth();

// An auth record is required and must belong to the collection that the
// path parameter names (by name or id); an empty parameter name means
// "collection".
[[nodiscard]] Middleware RequireSameCollectionContextAuth(std::string collectionPathParam = "");

// Marks the request so that it leaves no request-log entry when it
// succeeds; failed requests are logged as usual.
[[nodiscard]] Middleware SkipSuccessActivityLog();

}  // namespace qs::apis
