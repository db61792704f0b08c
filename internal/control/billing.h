#pragma once

// Billing of the control plane: the routes under /api/tavix/billing/, the
// authoritative refresh of an account from Stripe, the application of
// Stripe's webhook events and the background reconciler.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "framework/core/app.h"
#include "framework/core/request_event.h"
#include "internal/control/billing_ledger.h"
#include "internal/control/stripe_client.h"

namespace tavix::control {

// Builds the client from the environment, binds the billing routes and the
// reconciler, and hands the client back for the fleet service API.
std::shared_ptr<stripeClient> registerBilling(qs::core::App& app);
void registerBillingWithClient(qs::core::App& app, std::shared_ptr<stripeClient> client);
void registerStripeReconciler(qs::core::App& app, std::shared_ptr<stripeClient> client);

// The refresh of one account from Stripe, all writes in one transaction.
[[nodiscard]] qs::Status reconcileStripeAccount(const stripeClient& c, qs::core::App& app, std::string_view accountId,
                                                BillingClock::time_point now);
void recordStripeReconcileError(qs::core::App& app, std::string_view accountId, const qs::Error& err);
[[nodiscard]] qs::Status reconcileAllStripeAccounts(stripeClient& c, qs::core::App& app, BillingClock::time_point now);

struct stripeEventApplyError {
  qs::Error err;
  bool retryable = false;
};
[[nodiscard]] std::optional<stripeEventApplyError> applyStripeBillingEvent(const stripeClient& c, qs::core::App& app,
                                                                           std::string_view body);

// Run inside a transaction right after new entitlements were applied.
[[nodiscard]] qs::Status reconcileStripePlacementTierSelections(qs::core::App& tx, qs::core::Record& account,
                                                                const std::map<std::string, int64_t>& previousCapacity,
                                                                BillingClock::time_point now,
                                                                const stripeAggregate& a);

// Route handlers (bound by registerBillingWithClient).
[[nodiscard]] qs::Status billingCheckout(qs::core::RequestEvent& e, const stripeClient& c);
[[nodiscard]] qs::Status billingCheckoutCancel(qs::core::RequestEvent& e, const stripeClient& c);
[[nodiscard]] qs::Status billingPortal(qs::core::RequestEvent& e, const stripeClient& c);
[[nodiscard]] qs::Status billingAppSelectionStatus(qs::core::RequestEvent& e);
[[nodiscard]] qs::Status updateBillingAppSelection(qs::core::RequestEvent& e);

// A place among the requests that may wait on Stripe for `key` (the
// account id, or "webhook"); none when the 503 "billing-busy" answer, with
// its Retry-After, has been written to `written`.
[[nodiscard]] std::optional<StripeWaitGate::Slot> admitStripeWait(qs::core::RequestEvent& e, const stripeClient& c,
                                                                  std::string_view key, qs::Status& written);

// TAVIX_DEDICATED_PROVISIONING, trimmed, is exactly "1".
[[nodiscard]] bool dedicatedProvisioningEnabled();

}  // namespace tavix::control
