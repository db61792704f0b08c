/*
 * Sets three fixed response headers and then continues the chain; they go in before e.Next()
 * because headers set after a handler has begun its answer would come too late.
 */
#include "framework/apis/security_headers.h"

namespace qs::apis {

Middleware SecurityHeaders() {
  return Middleware{[](core::RequestEvent& e) -> Status {
                      auto& header = e.Response->ResponseHeader();
                      header.Set("X-XSS-Protection", "1; mode=block");
                      header.Set("X-Content-Type-Options", "nosniff");
                      header.Set("X-Frame-Options", "SAMEORIGIN");
                      return e.Next();
                    },
                    std::string(kSecurityHeadersMiddlewareId), kSecurityHeadersMiddlewarePriority};
}

}  // namespace qs::apis
