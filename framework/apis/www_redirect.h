#pragma once

// qsWWWRedirect: requests for a "www." host that the server only
// redirects go to the bare host.

#include <string>
#include <vector>

#include "framework/apis/middleware_ids.h"

namespace qs::apis {

// The middleware (priority -99999) over the hosts to redirect: a request
// whose Host (port included) is one of them and begins with "www." gets
// 307 to the same scheme, the host without "www." and the path and query
// of the request target as sent.
[[nodiscard]] Middleware WWWRedirect(std::vector<std::string> redirectHosts);

}  // namespace qs::apis
