#pragma once

// Billing-safe deletion of a customer account by the fleet router: the
// account is held for a short while, its Stripe subscriptions are re-read
// when Stripe knows it, and it is deleted only when nothing can stay
// billed or half-bought behind it.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "framework/core/app.h"
#include "framework/core/record.h"
#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"
#include "internal/control/access.h"

namespace tavix::control {

// What deletion needs of Stripe billing: whether it is configured, the
// authoritative re-read of an account's subscriptions, and the record of a
// failed re-read on the account. Absent when billing is not built in.
struct BillingDeletionStripe {
  std::function<bool()> configured;
  std::function<qs::Status(qs::core::App&, std::string_view accountId, Clock::time_point now)> reconcileAccount;
  std::function<void(qs::core::App&, std::string_view accountId, const qs::Error&)> recordReconcileError;
};

// Whether the account's checkout reservation still forbids deletion: a
// malformed one always does, a well-formed one until five minutes after
// both its hold and its Stripe session have expired.
[[nodiscard]] bool checkoutAttemptBlocksDeletion(const qs::core::Record& account, Clock::time_point now);

// POST /api/tavix/tavixd/users/{id}/delete.
[[nodiscard]] qs::Status tavixdDeleteUserBillingSafe(qs::core::RequestEvent& e, const BillingDeletionStripe* stripe);

}  // namespace tavix::control
