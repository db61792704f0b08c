#pragma once

// qsCors: cross-origin headers and the answer to preflight requests.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/apis/middleware_ids.h"

namespace qs::apis {

struct CORSConfig {
  // Origin patterns: "*", exact origins, wildcard subdomains
  // ("https://*.example.com") and patterns with "*" and "?". Empty: "*".
  std::vector<std::string> AllowOrigins{};
  // When set, decides alone: allowed or not, or an error that fails the
  // request.
  std::function<Result<bool>(std::string_view origin)> AllowOriginFunc{};
  // Empty: GET, HEAD, PUT, PATCH, POST, DELETE.
  std::vector<std::string> AllowMethods{};
  // Empty: a preflight's requested headers are echoed.
  std::vector<std::string> AllowHeaders{};
  bool AllowCredentials = false;
  // With credentials allowed, answer "*" origins with the request's origin.
  bool UnsafeWildcardOriginWithAllowCredentials = false;
  std::vector<std::string> ExposeHeaders{};
  // Seconds; 0: no Access-Control-Max-Age header.
  int64_t MaxAge = 0;
};

// The middleware (qsCors, priority -1041). Origin patterns that do not
// compile are reported on standard error once, here, and ignored.
[[nodiscard]] Middleware CORS(CORSConfig config);

// Whether `origin` falls under the wildcard-subdomain entry `pattern`:
// the same scheme, both with "://", the origin's host part at most 253
// bytes, and the labels equal from the last one back until the entry's
// "*".
[[nodiscard]] bool matchSubdomain(std::string_view origin, std::string_view pattern);

// Whether both texts have the same scheme (the text before the first ":").
[[nodiscard]] bool matchScheme(std::string_view origin, std::string_view pattern);

}  // namespace qs::apis
