#pragma once

// The fleet daemon's service API: its routes under /api/tavix/tavixd/, the
// record authentication and the service guard in front of every one.

#include <chrono>
#include <memory>

#include "framework/core/app.h"
#include "framework/core/request_event.h"

namespace tavix::control {

// The billing side of the guard: whether the Stripe reconciliation is
// recent enough for the fleet to act on account state.
class StripeReconciliationGate {
 public:
  virtual ~StripeReconciliationGate() = default;
  [[nodiscard]] virtual bool reconciliationReady(std::chrono::system_clock::time_point now) const = 0;
};

class stripeClient;

// `stripe`: the billing's client (may be null): the reconciliation gate in
// front of every route, and the Stripe re-read of account deletion.
void registerTavixdService(qs::core::App& app, std::shared_ptr<const stripeClient> stripe);

// The service guard: true when the request may go on; otherwise it wrote
// the refusal (and `written` holds the error of writing it).
[[nodiscard]] bool requireTavixdService(qs::core::RequestEvent& e, const StripeReconciliationGate* stripe,
                                        qs::Status& written);

// Whether the active placement of the slug lies on the worker's box and
// (with an owner given) belongs to that owner; writes nothing.
[[nodiscard]] bool tavixdWorkerBoundToApp(qs::core::RequestEvent& e, std::string_view slug, std::string_view owner);

// A worker passes when the active placement of the slug lies on its box
// and (with an owner given) belongs to that owner; otherwise the 403 is
// written.
[[nodiscard]] bool requireTavixdWorkerPlacement(qs::core::RequestEvent& e, std::string_view slug,
                                                std::string_view owner, qs::Status& written);

}  // namespace tavix::control
