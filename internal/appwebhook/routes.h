#pragma once

// The package's HTTP routes and the product error body they answer with.

#include <memory>
#include <string_view>

#include "framework/core/request_event.h"
#include "framework/core/serve_event.h"
#include "framework/tools/errors/error.h"
#include "internal/appwebhook/registrar.h"

namespace tavix::appwebhook {

// {"error": {"code", "message"}} with the status.
[[nodiscard]] qs::Status webhookErr(qs::core::RequestEvent& e, int status, std::string_view code,
                                    std::string_view message);
// Pre-encoded JSON with the status.
[[nodiscard]] qs::Status writeJSONText(qs::core::RequestEvent& e, int status, std::string text);

void registerRoutes(qs::core::ServeEvent& e, const std::shared_ptr<Registrar>& registrar);
void registerReplayRoute(qs::core::ApiRouter& router, const std::shared_ptr<Registrar>& registrar);
void registerReconcileRoute(qs::core::ApiRouter& router, const std::shared_ptr<Registrar>& registrar);

[[nodiscard]] qs::Status receiveWebhook(qs::core::RequestEvent& e, Registrar& registrar);
[[nodiscard]] qs::Status setWebhookSecret(qs::core::RequestEvent& e, Registrar& registrar);

}  // namespace tavix::appwebhook
