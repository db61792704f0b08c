#pragma once

// What an allowlisted inbound event does (record writes and function runs)
// and the fixed replies that answer a sender's verification requests.

#include <cstdint>
#include <optional>

#include "framework/core/app.h"
#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"
#include "internal/appwebhook/appwebhook.h"
#include "internal/appwebhook/endpoint.h"
#include "internal/appwebhook/payload.h"
#include "internal/appwebhook/receipts.h"

namespace tavix::appwebhook {

// Runs the endpoint's actions in order; the summed affected count or the
// first error.
[[nodiscard]] qs::Result<int64_t> runActions(qs::core::App& tx, const EventInput& in);

[[nodiscard]] qs::Status validateActionTargetCollection(const qs::core::Collection& c, const ActionSpec& a);

// The first response whose condition holds, or none.
[[nodiscard]] qs::Result<const ResponseSpec*> matchEndpointResponse(const std::vector<ResponseSpec>& responses,
                                                                    const Payload& payload);
[[nodiscard]] qs::Status writeEndpointResponse(qs::core::RequestEvent& e, const ResponseSpec& r,
                                               const Payload& payload);

// The installed seams (see appwebhook.h).
[[nodiscard]] qs::Result<std::string> enqueueWebhook(qs::core::App& tx, const WebhookFunctionRun& run);
[[nodiscard]] qs::core::Context lineageContext(const qs::core::Context& ctx, const std::vector<std::string>& lineage);

}  // namespace tavix::appwebhook
