#pragma once

// App webhooks: inbound endpoints declared by a deploy, verified by their
// sender's signature scheme and applied exactly once; outbound
// subscriptions whose record changes are queued in the record's own
// transaction and sent signed in the background, with retries; sealed
// secrets and the desired-state reconcile of the declarations.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/app.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace tavix::appwebhook {

// Binds the package's hooks and routes; does nothing in the control role
// or in backup-only mode.
void Register(qs::core::App& app);

// One function run asked for by an inbound event.
struct WebhookFunctionRun {
  std::string functionID;
  std::string endpointID;
  std::string eventID;
  std::string eventType;
  qs::Any payload;
  std::optional<std::string> rawBody;  // only for endpoints in raw body mode
  std::vector<std::string> lineage;
};

// Queues a function run through the given app (transaction-bound: the
// queued row rolls back with the event) and returns the invocation id. The
// functions package installs its queue here; until it does, every function
// action fails, and with it the event.
using EnqueueWebhookFunc = std::function<qs::Result<std::string>(qs::core::App& tx, const WebhookFunctionRun& run)>;
void setEnqueueWebhook(EnqueueWebhookFunc fn);

// Carries a webhook chain's lineage in the context of the record saves an
// event makes, so the saves' own hooks see which apps the chain crossed.
// Installed by the package that owns the lineage context; the identity
// until then.
using LineageContextFunc =
    std::function<qs::core::Context(const qs::core::Context& ctx, const std::vector<std::string>& lineage)>;
void setLineageContext(LineageContextFunc fn);

}  // namespace tavix::appwebhook
