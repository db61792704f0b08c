#pragma once

// The bounds of the outbound queue: running totals per app and per
// subscription, checked inside the writer's transaction before a delivery
// row is added, and the pruning of finished history down to a quota.

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/app.h"
#include "framework/tools/errors/error.h"

namespace tavix::appwebhook {

inline constexpr int64_t kAppActiveRows = 10000;
inline constexpr int64_t kAppActiveBytes = 67108864;
inline constexpr int64_t kSubscriptionActiveRows = 2000;
inline constexpr int64_t kSubscriptionActiveBytes = 16777216;

inline constexpr const char* kQueueAtCapacity = "webhook delivery queue is at capacity";

[[nodiscard]] std::string deliveryScopeKey(std::string_view subscriptionID);

// True when the queue is full (nothing written); otherwise both scopes
// hold one more active row of `bytes`.
[[nodiscard]] qs::Result<bool> reserveDeliveryCapacity(qs::core::App& tx, std::string_view subscriptionID,
                                                       int64_t bytes);
// Moves both scopes by the changes (missing scopes are skipped; stored
// counts never go below zero). Direct statements: no record hook runs, so
// it is safe on any thread whatever locks it holds.
[[nodiscard]] qs::Status adjustDeliveryCounters(qs::core::App& app, std::string_view subscriptionID,
                                                int64_t activeRows, int64_t activeBytes, int64_t totalRows,
                                                int64_t totalBytes);

// Deletes a delivery row through the app's Delete and takes it out of its
// counters (its active share too while it is not finished), in the
// caller's transaction: a count never names a row that is gone.
[[nodiscard]] qs::Status deleteDeliveryRow(qs::core::App& tx, const qs::core::RecordPtr& row);

struct QueueUsage {
  int64_t Rows = 0;
  int64_t Bytes = 0;
};
[[nodiscard]] qs::Result<QueueUsage> retainedQueueUsage(qs::core::App& app, std::string_view subscriptionID);
// Deletes the oldest finished rows until the usage plus the additions
// fits, a batch per transaction; kQueueAtCapacity when only active rows
// are left over the quota.
[[nodiscard]] qs::Status pruneTerminalHistory(qs::core::App& app, std::string_view subscriptionID, int64_t addedRows,
                                              int64_t addedBytes, int64_t maxRows, int64_t maxBytes,
                                              std::string_view excludedID);

}  // namespace tavix::appwebhook
