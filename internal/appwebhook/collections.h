#pragma once

// The six collections the package owns, created and upgraded at every
// bootstrap.

#include "framework/core/app.h"
#include "framework/tools/errors/error.h"

namespace tavix::appwebhook {

inline constexpr const char* kWebhooksCollection = "qs_webhooks";

[[nodiscard]] qs::Status ensureCollections(qs::core::App& app);
[[nodiscard]] qs::Status ensureReceiptCounters(qs::core::App& app);
[[nodiscard]] qs::Status rebuildReceiptCounters(qs::core::App& tx);
[[nodiscard]] qs::Status ensureDeliveryCounters(qs::core::App& app);
[[nodiscard]] qs::Status rebuildDeliveryCounters(qs::core::App& tx);

}  // namespace tavix::appwebhook
