#pragma once

// The small routes of the fleet service API beside the gateway and the
// app slots: the custom-domain count and the box-token format marker.

#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"

namespace tavix::control {

[[nodiscard]] qs::Status tavixdCustomDomainQuota(qs::core::RequestEvent& e);
[[nodiscard]] qs::Status tavixdBoxTokenFormat(qs::core::RequestEvent& e);
[[nodiscard]] qs::Status tavixdPromoteBoxTokenFormat(qs::core::RequestEvent& e);

}  // namespace tavix::control
