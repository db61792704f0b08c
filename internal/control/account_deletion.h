#pragma once

// Billing-safe deletion of a customer account by the fleet router: the
// account is held for a short while, its Stripe subscriptions are re-read
// when Stripe knows it, and it is deleted only when nothing can stay
// billed or half-bought behind it.

#include <chrono>
#include <string>
#include <string_view>

#include "framework/core/app.h"
#include "framework/core/record.h"
#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"
#include "internal/control/access.h"

namespace tavix::control {

class stripeClient;

// Whether the account's checkout reservation still forbids deletion: a
// malformed one always does, a well-formed one until five minutes after
// both its hold and its Stripe session have expired.
[[nodiscard]] bool checkoutAttemptBlocksDeletion(const qs::core::Record& account, Clock::time_point now);

// POST /api/tavix/tavixd/users/{id}/delete; an account known to Stripe is
// re-read there first, and cannot be deleted without a configured client.
[[nodiscard]] qs::Status tavixdDeleteUserBillingSafe(qs::core::RequestEvent& e, const stripeClient* stripe);

}  // namespace tavix::control
