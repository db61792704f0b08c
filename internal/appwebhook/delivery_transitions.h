#pragma once

// Moves of queued outbound deliveries when their subscription's row
// changes: direct statements that run no record hooks, through the given
// (usually transaction-bound) app.

#include <string_view>

#include "framework/core/app.h"
#include "framework/tools/errors/error.h"

namespace tavix::appwebhook {

struct StoredRow {
  std::string RecordID;
  std::string EndpointID;
  std::string Direction;
  std::string Provider;
  std::string SpecHash;
  bool SecretConfigured = false;
};

[[nodiscard]] StoredRow storedRowOf(const qs::core::Record& r);

// Paused and in-flight deliveries of the row back to pending, for the
// engine to judge again.
[[nodiscard]] qs::Status releaseSubscriptionDeliveriesForRecheck(qs::core::App& app, const StoredRow& row);
[[nodiscard]] qs::Status pauseSubscriptionDeliveries(qs::core::App& app, const StoredRow& row,
                                                     std::string_view message);
[[nodiscard]] qs::Status resumeGenerationDeliveries(qs::core::App& app, const StoredRow& row);
// For a kept outbound row about to take a new declaration.
[[nodiscard]] qs::Status transitionDeliveriesForDefinition(qs::core::App& app, const StoredRow& row,
                                                           std::string_view direction, std::string_view provider,
                                                           std::string_view specHash, bool enabled);

}  // namespace tavix::appwebhook
