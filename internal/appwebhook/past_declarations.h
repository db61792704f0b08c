#pragma once

// The declarations an inbound endpoint had before its current one. A
// redeploy may change how an event is read (where its id comes from, what
// the signature covers), and so the key its receipt is found under; the
// sender's retries and any captured request keep coming after it. Each
// declaration a change replaces (through a reconcile, a record edit or a
// removal) is kept for as long as the receipts stored under it are, and a
// delivery is looked up under the keys those declarations give it too.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/app.h"
#include "framework/tools/errors/error.h"
#include "internal/appwebhook/endpoint.h"
#include "internal/appwebhook/verification.h"

namespace tavix::appwebhook {

// Binds the record hooks that keep the declaration a write of a qs_webhooks
// row replaces, in the transaction of that write.
void bindDeclarationHistory(qs::core::App& app);

// The keys a delivery to `current` may already be stored under by the
// endpoint's declarations of the receipts' retention, newest first, beside
// the current declaration's own: each declaration reads the event id and
// composes what its signature covers itself. A declaration of another
// verification type is skipped (its sender's requests no longer verify).
struct DeliveryView {
  std::string_view rawBody;
  const InboundRequest* request = nullptr;
  std::string_view signedMaterial;
  // The event id as a source reads it from this delivery, or an error
  // where it reads none the receive route would accept.
  std::function<qs::Result<std::string>(const Source&)> eventID;
};
[[nodiscard]] qs::Result<std::vector<std::string>> pastDeclarationKeys(qs::core::App& app, const Endpoint& current,
                                                                       const DeliveryView& delivery,
                                                                       std::chrono::system_clock::time_point now);

}  // namespace tavix::appwebhook
