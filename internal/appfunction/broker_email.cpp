// The broker's e-mail operation.

#include "internal/appfunction/broker.h"

namespace tavix::appfunction {

CapabilityOutcome CapabilityBroker::emailSend(const ExecContext&, const qs::Any::Map&) {
  if (!inv_.CapturedCapabilities.Email) {
    return capabilityFailure("capability-denied", "Email is not declared for this function.", true);
  }
  // The journalled SMTP send is not built yet; a retryable failure keeps
  // the invocation's later attempts free to send.
  return capabilityFailure("email-failed", "Email could not be sent.", false);
}

}  // namespace tavix::appfunction
