#pragma once

// The function routes under /api/tavix/: the superuser management API of a
// deployment tool (state, readiness, reconcile, quota, secrets, live
// bundles, run now) and the public HTTP call of a function.

#include <memory>
#include <string_view>

#include "framework/core/request_event.h"
#include "framework/core/serve_event.h"
#include "internal/appfunction/registrar.h"

namespace tavix::appfunction {

// Answers {"status":…,"message":…,"data":{"code":…}} with that status.
[[nodiscard]] qs::Status functionError(qs::core::RequestEvent& e, int status, std::string_view code,
                                       std::string_view message);

void bindRoutes(const std::shared_ptr<Registrar>& r, qs::core::ApiRouter& router);

}  // namespace tavix::appfunction
