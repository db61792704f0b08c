#pragma once

// The ids and priorities of the API's middlewares, and the request values
// they share. A route or group that binds a handler under one of these ids
// replaces the default middleware on its requests; one that unbinds an id
// drops it.

#include <cstdint>
#include <string_view>

#include "framework/core/request_event.h"
#include "framework/tools/hook/hook.h"

namespace qs::apis {

// Every middleware and route action of the API runs over the app's request
// event.
using Middleware = hook::Handler<core::RequestEvent>;
using RouteAction = hook::HandlerFunc<core::RequestEvent>;

// The default chain, in the order a request passes it (lower first).
inline constexpr std::string_view kWWWRedirectMiddlewareId = "qsWWWRedirect";
inline constexpr int64_t kWWWRedirectMiddlewarePriority = -99999;
inline constexpr std::string_view kCorsMiddlewareId = "qsCors";
inline constexpr int64_t kCorsMiddlewarePriority = -1041;
inline constexpr std::string_view kActivityLoggerMiddlewareId = "qsActivityLogger";
inline constexpr int64_t kActivityLoggerMiddlewarePriority = -1040;
inline constexpr std::string_view kPanicRecoverMiddlewareId = "qsPanicRecover";
inline constexpr int64_t kPanicRecoverMiddlewarePriority = -1030;
inline constexpr std::string_view kLoadAuthTokenMiddlewareId = "qsLoadAuthToken";
inline constexpr int64_t kLoadAuthTokenMiddlewarePriority = -1020;
inline constexpr std::string_view kSuperuserIPsWhitelistMiddlewareId = "qsSuperuserIPsWhitelist";
inline constexpr int64_t kSuperuserIPsWhitelistMiddlewarePriority = -1015;
inline constexpr std::string_view kSecurityHeadersMiddlewareId = "qsSecurityHeaders";
inline constexpr int64_t kSecurityHeadersMiddlewarePriority = -1010;
inline constexpr std::string_view kRateLimitMiddlewareId = "qsRateLimit";
inline constexpr int64_t kRateLimitMiddlewarePriority = -1000;
inline constexpr std::string_view kBodyLimitMiddlewareId = "qsBodyLimit";
inline constexpr int64_t kBodyLimitMiddlewarePriority = -990;

// Route middlewares (priority 0).
inline constexpr std::string_view kGzipMiddlewareId = "qsGzip";
inline constexpr std::string_view kRequireAuthMiddlewareId = "qsRequireAuth";
inline constexpr std::string_view kRequireSuperuserAuthMiddlewareId = "qsRequireSuperuserAuth";
inline constexpr std::string_view kRequireSameCollectionContextAuthMiddlewareId =
    "qsRequireSameCollectionContextAuth";
inline constexpr std::string_view kSkipSuccessActivityLogMiddlewareId = "qsSkipSuccessActivityLog";

// Request values: when the activity logger saw the request (steady-clock
// nanoseconds), a marker that keeps successful requests out of the request
// log, and any value a handler wants attached to the request's log entry.
inline constexpr std::string_view kRequestValueExecStart = "__execStart";
inline constexpr std::string_view kRequestValueSkipSuccessActivityLog = "__skipSuccessActivityLogger";
inline constexpr std::string_view kRequestValueLogMeta = "qsLogMeta";

}  // namespace qs::apis
