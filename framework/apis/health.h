#pragma once

// GET /api/health.

#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"

namespace qs::apis {

// Always 200 {"message":"API is healthy.","code":200,"data":{}}; for a
// superuser "data" holds "canBackup" (no backup or restore running),
// "realIP" (the client IP as the server sees it) and
// "possibleProxyHeader" (the first of the trusted-proxy headers, then
// CF-Connecting-IP, Fly-Client-IP and X-Forwarded-For, that the request
// carries with a value; "" when none).
[[nodiscard]] Status healthCheck(core::RequestEvent& e);

}  // namespace qs::apis
