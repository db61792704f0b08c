#pragma once

// The sources that create invocations on their own: record changes (inside
// the change's own transaction), inbound webhooks (for the webhooks
// package) and schedules (cron jobs, with a catch-up pass for missed
// fires).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/app.h"
#include "framework/tools/any/any.h"
#include "internal/appfunction/registrar.h"
#include "internal/eventlineage/eventlineage.h"

namespace tavix::appfunction {

// The record as its public export with the e-mail shown; null for none.
[[nodiscard]] qs::Any safeRecordExport(const qs::core::Record* record);

// The sorted keys whose values differ between the two exports, with the
// keys only one of them has.
[[nodiscard]] std::vector<std::string> changedFields(const qs::Any& previous, const qs::Any& record);

// Binds the record triggers on the create, update and delete execute
// hooks of every collection.
void bindRecordTriggers(const std::shared_ptr<Registrar>& r, qs::core::App& app);

// Queues an invocation of a deployed function (as the registrar has it
// loaded) for an inbound webhook; runs in the caller's transaction when
// there is one.
[[nodiscard]] qs::Result<std::string> EnqueueWebhook(qs::core::App& app, const Registrar& r, std::string_view functionId,
                                                     std::string_view endpointId, std::string_view eventId,
                                                     std::string_view eventType, const qs::Any& payload,
                                                     const std::optional<std::string>& rawBody,
                                                     const eventlineage::WebhookLineage& lineage);

// Replaces the cron jobs `previous` by one job per schedule trigger of the
// definitions and returns the ids of the jobs added. A reload calls it
// under the registrar's write lock, so it asks the registrar nothing.
[[nodiscard]] std::vector<std::string> reconcileSchedules(Registrar& r, const std::vector<std::string>& previous,
                                                          const std::vector<Definition>& defs);
// Queues the most recent fire of every schedule trigger unless counted.
void catchupSchedules(Registrar& r);
// Queues one fire of a schedule trigger once.
void enqueueScheduled(Registrar& r, const Trigger& trigger, const Definition& def,
                      std::chrono::sys_seconds fireAt);

}  // namespace tavix::appfunction
