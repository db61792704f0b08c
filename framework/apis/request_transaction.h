#pragma once

// An event's work (a request's, a save's) in one write transaction, with
// the event's app bound to it.

#include <functional>

#include "framework/core/app.h"
#include "framework/core/events.h"
#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"

namespace qs::apis {

// Runs `body` in a transaction of the event's app (joining one the app is
// already bound to) with e.App the transaction's while it runs, so the
// hooks and handlers it calls read the rows it writes and write inside it.
// The event gets its own app back as soon as `body` ends, a hook that
// throws included: the functions that run once the transaction has ended
// (answers, after-success hooks) and what runs after it (the request's
// later middlewares, a save's after hooks) see the event's own app, not
// the finished transaction's.
[[nodiscard]] Status inRequestTransaction(core::RequestEvent& e, const std::function<Status(core::App& tx)>& body);
[[nodiscard]] Status inEventTransaction(core::RecordEvent& e, const std::function<Status(core::App& tx)>& body);

}  // namespace qs::apis
