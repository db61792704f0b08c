#pragma once

// A request's work in one write transaction, with the request's app bound
// to it.

#include <functional>

#include "framework/core/app.h"
#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"

namespace qs::apis {

// Runs `body` in a transaction of the request's app (joining one the app
// is already bound to) with e.App the transaction's while it runs, so the
// hooks and handlers it calls read the rows it writes and write inside it.
// The request gets its own app back as soon as `body` ends, a hook that
// throws included: the functions that run once the transaction has ended
// (answers, after-success hooks) and the middlewares that run after the
// handler see the request's own app, not the finished transaction's.
[[nodiscard]] Status inRequestTransaction(core::RequestEvent& e, const std::function<Status(core::App& tx)>& body);

}  // namespace qs::apis
