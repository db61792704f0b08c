#pragma once

// A request's work in one transaction, with the request's app bound to it.

#include <functional>

#include "framework/core/app.h"
#include "framework/core/base_app.h"
#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"

namespace tavix::control {

// Runs `body` in a transaction of the request's app with e.App the
// transaction's while it runs, so the hooks and handlers it calls write
// inside it. The request gets its own app back on every way out, a hook
// that throws included: the transaction's app is finished by then, and
// the middlewares that run after the handler write through e.App.
[[nodiscard]] inline qs::Status inRequestTransaction(qs::core::RequestEvent& e,
                                                     const std::function<qs::Status(qs::core::App& tx)>& body) {
  struct Restore {
    qs::core::RequestEvent& e;
    const qs::core::AppPtr outer;
    ~Restore() { e.App = outer; }
  } restore{e, e.App};
  return restore.outer->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    e.App = qs::core::sharedApp(tx);
    return body(tx);
  });
}

}  // namespace tavix::control
