#pragma once

// An event's work (a request's, a save's) in one transaction, with the
// event's app bound to it.

#include <functional>

#include "framework/core/app.h"
#include "framework/core/base_app.h"
#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"

namespace tavix::control {

// Runs `body` in a transaction of the event's app with e.App the
// transaction's while it runs, so the hooks and handlers it calls write
// inside it. The event gets its own app back on every way out, a hook that
// throws included: the transaction's app is finished by then, and what
// runs after (the request's later middlewares, a save's after hooks)
// writes through e.App.
template <class Event>
[[nodiscard]] qs::Status inEventTransaction(Event& e, const std::function<qs::Status(qs::core::App& tx)>& body) {
  struct Restore {
    Event& e;
    const qs::core::AppPtr outer;
    ~Restore() { e.App = outer; }
  } restore{e, e.App};
  return restore.outer->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    e.App = qs::core::sharedApp(tx);
    return body(tx);
  });
}

// A request's work in one transaction (see inEventTransaction).
[[nodiscard]] inline qs::Status inRequestTransaction(qs::core::RequestEvent& e,
                                                     const std::function<qs::Status(qs::core::App& tx)>& body) {
  return inEventTransaction(e, body);
}

}  // namespace tavix::control
