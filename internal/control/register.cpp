#include "internal/control/control.h"

#include "internal/control/account.h"
#include "internal/control/audit.h"
#include "internal/control/billing.h"
#include "internal/control/feedback.h"
#include "internal/control/relay_service.h"
#include "internal/control/schema_steps.h"
#include "internal/control/signup.h"
#include "internal/control/tavixd_service.h"
#include "internal/control/waitlist_queue.h"

namespace tavix::control {

void Register(qs::core::App& app) {
  if (!controlRole()) return;
  auto queue = newWaitlistCaptureQueue(app);
  hardenSignup(app, queue);
  hardenWaitlistCreate(app);
  sendInviteEmails(app);
  redeemWaitlist(app);
  auditAccountEvents(app);
  registerAccount(app);
  // Billing builds the Stripe client; it is also the reconciliation gate
  // in front of the fleet routes.
  std::shared_ptr<stripeClient> stripe = registerBilling(app);
  registerFeedback(app);
  registerRelayService(app);
  registerTavixdService(app, stripe);
  configureOAuth(app);
}

}  // namespace tavix::control
