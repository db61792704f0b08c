#pragma once

// The framework's API router: the request-event factory, the default
// middlewares every request passes, the /api route families and the
// serve-time UI extension routes.

#include <memory>

#include "framework/core/app.h"
#include "framework/core/serve_event.h"
#include "framework/tools/errors/error.h"

namespace qs::apis {

// Builds the router for `app`. The default middlewares are bound in the
// order activity log, panic recovery, rate limit, auth token, superuser
// IPs, security headers, body limit (32 MiB); their priorities decide the
// order they run in. Serve adds CORS, the www redirect and the admin UI
// route to the same router.
[[nodiscard]] Result<std::unique_ptr<core::ApiRouter>> NewRouter(const core::AppPtr& app);

}  // namespace qs::apis
