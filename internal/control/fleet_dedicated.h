#pragma once

// The fleet router's Dedicated routes under /api/tavix/tavixd/dedicated/.

#include <string>
#include <string_view>

#include "framework/core/record.h"
#include "framework/core/request_event.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace tavix::control {

// The domain of Dedicated worker identities' e-mail addresses when
// TAVIX_SERVICE_IDENTITY_DOMAIN is not set.
inline constexpr std::string_view kDefaultServiceIdentityDomain = "services.tavix.dev";
[[nodiscard]] const std::string& serviceIdentityDomain();

// The allocation with its fourteen text fields.
[[nodiscard]] qs::Any dedicatedAllocationRecordJSON(const qs::core::Record& allocation);

[[nodiscard]] qs::Status tavixdReserveDedicatedAllocation(qs::core::RequestEvent& e);
[[nodiscard]] qs::Status tavixdReleaseDedicatedAllocation(qs::core::RequestEvent& e);
[[nodiscard]] qs::Status tavixdEnsureDedicatedWorkerIdentity(qs::core::RequestEvent& e);
[[nodiscard]] qs::Status tavixdRemoveDedicatedWorkerIdentity(qs::core::RequestEvent& e);

}  // namespace tavix::control
