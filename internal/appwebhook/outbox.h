#pragma once

// The transactional outbox: a record change and its delivery rows commit
// or roll back together, and the writers of a delivery row's outcome.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/app.h"
#include "framework/core/events.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/sqldb/query.h"
#include "internal/appwebhook/registrar.h"

namespace tavix::appwebhook {

inline constexpr size_t kMaxStoredAnswerBytes = 4096;

[[nodiscard]] bool terminalStatus(std::string_view status);

// The body of the three record execute hooks of every collection.
[[nodiscard]] qs::Status runWithOutbox(Registrar& registrar, std::string_view action, qs::core::RecordEvent& e);

// One delivery row for the subscription through `tx`; nullopt when the
// event was dropped by a limit (left as a breadcrumb on the subscription).
[[nodiscard]] qs::Result<std::optional<std::string>> enqueue(qs::core::App& tx, std::string_view action,
                                                             const qs::core::Record& record,
                                                             const std::optional<qs::Any::Map>& previous,
                                                             const std::vector<std::string>& lineage,
                                                             const Subscription& s);

[[nodiscard]] qs::Result<DeliveryRow> loadDeliveryRow(qs::core::App& app, std::string_view id);

// Writes the row's outcome under the condition (an SQL expression over the
// row, with its parameters); a row that becomes terminal gives its
// capacity back. The number of rows written.
[[nodiscard]] qs::Result<int64_t> persistDeliveryResultWhere(qs::core::App& app, const DeliveryRow& row,
                                                             std::string_view condition, qs::sqldb::Params params);
// Only while the row is still "delivering".
[[nodiscard]] qs::Result<int64_t> persistClaimedDeliveryResult(qs::core::App& app, const DeliveryRow& row);
[[nodiscard]] qs::Result<int64_t> persistDeliveryResult(qs::core::App& app, const DeliveryRow& row);

}  // namespace tavix::appwebhook
