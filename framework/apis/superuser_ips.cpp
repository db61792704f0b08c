/*
 * Builds a middleware that compares the client IP of a superuser request with the settings' list,
 * and either refuses the request or passes it on with e.Next().
 */
#include "framework/apis/superuser_ips.h"

#include "framework/apis/ip_list.h"
#include "framework/core/app.h"
#include "framework/core/settings.h"

namespace qs::apis {

Middleware SuperuserIPsWhitelist() {
  return Middleware{[](core::RequestEvent& e) -> Status {
                      if (e.HasSuperuserAuth()) {
                        // Read on each request, so a changed list applies without binding the
                        // middleware again.
                        const auto settings = e.App->Settings();
                        const std::vector<std::string> allowed =
                            settings ? settings->superuserIPs() : std::vector<std::string>{};
                        // An empty list, or missing settings, means no restriction.
                        if (!allowed.empty() && !isIPInList(allowed, e.RealIP())) {
                          return fail(e.ForbiddenError("", Error("superuser IP is not whitelisted")));
                        }
                      }
                      return e.Next();
                    },
                    std::string(kSuperuserIPsWhitelistMiddlewareId), kSuperuserIPsWhitelistMiddlewarePriority};
}

}  // namespace qs::apis
