#include "framework/apis/www_redirect.h"

#include <algorithm>
#include <utility>

#include "framework/tools/router/url_path.h"

namespace qs::apis {

Middleware WWWRedirect(std::vector<std::string> redirectHosts) {
  return Middleware{[hosts = std::move(redirectHosts)](core::RequestEvent& e) -> Status {
                      const std::string& host = e.Request->Host;
                      if (host.starts_with("www.") && std::find(hosts.begin(), hosts.end(), host) != hosts.end()) {
                        std::string location = e.IsTLS() ? "https://" : "http://";
                        location.append(host, 4);
                        // Only the path and query: an absolute-form target
                        // carries a scheme and host of its own.
                        location += router::originFormTarget(e.Request->RequestURI);
                        return e.Redirect(307, location);
                      }
                      return e.Next();
                    },
                    std::string(kWWWRedirectMiddlewareId), kWWWRedirectMiddlewarePriority};
}

}  // namespace qs::apis
