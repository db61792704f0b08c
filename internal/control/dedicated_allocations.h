#pragma once

// Dedicated server allocations: one dedicated_allocations record per unit
// of quantity of a "dedicated" Builder subscription item, kept in step with
// the account's ledger by the billing transactions, and the account's view
// and app assignment of them.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/app.h"
#include "framework/core/record.h"
#include "framework/core/request_event.h"
#include "framework/tools/any/any.h"

namespace tavix::control {

struct DecodedLedgerRow;

// Run inside the billing transaction with all ledger rows of the account,
// decoded.
[[nodiscard]] qs::Status reconcileStripeDedicatedAllocations(qs::core::App& tx, const qs::core::Record& account,
                                                             const std::vector<DecodedLedgerRow>& rows,
                                                             std::chrono::system_clock::time_point now);

// 1 to 40 bytes of lower-case letters, digits and "-", starting with a
// letter or digit and not ending with "-" (the caller trims and lowers).
[[nodiscard]] bool validDedicatedSlug(std::string_view slug);
// The active or migrating placement of the slug belongs to the account.
[[nodiscard]] bool dedicatedSlugBelongsToAccount(qs::core::App& app, std::string_view slug,
                                                 std::string_view accountId);

// GET /api/tavix/billing/dedicated and POST .../dedicated/{id}/assignment.
[[nodiscard]] qs::Status billingDedicatedStatus(qs::core::RequestEvent& e);
[[nodiscard]] qs::Status updateBillingDedicatedAssignment(qs::core::RequestEvent& e);

// Inside the slot retirement's transaction: frees the servers of the slug.
[[nodiscard]] qs::Status releaseDedicatedAllocationForSlug(qs::core::App& app, std::string_view accountId,
                                                           std::string_view slug);
// The check of a fleet router's update through the records gateway.
[[nodiscard]] qs::Status validateDedicatedAllocationUpdate(const qs::core::Record* record, const qs::Any::Map& changes,
                                                           std::string_view scope);

}  // namespace tavix::control
