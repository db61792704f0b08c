#pragma once

// The seven collections the package owns, created and upgraded at every
// bootstrap.

#include <functional>

#include "framework/core/app.h"
#include "framework/tools/errors/error.h"

namespace qs::core {
struct RecordEvent;
}  // namespace qs::core

namespace tavix::appwebhook {

inline constexpr const char* kWebhooksCollection = "qs_webhooks";

[[nodiscard]] qs::Status ensureCollections(qs::core::App& app);
[[nodiscard]] qs::Status ensureReceiptCounters(qs::core::App& app);
[[nodiscard]] qs::Status rebuildReceiptCounters(qs::core::App& tx);
[[nodiscard]] qs::Status ensureDeliveryCounters(qs::core::App& app);
[[nodiscard]] qs::Status rebuildDeliveryCounters(qs::core::App& tx);

// Runs `step` in the transaction of a record event's write (the event's app
// bound to it), opening one when the write runs outside any, so what the
// step writes goes with the write or not at all.
[[nodiscard]] qs::Status inWriteTransaction(qs::core::RecordEvent& e,
                                            const std::function<qs::Status(qs::core::App&)>& step);

}  // namespace tavix::appwebhook
