#pragma once

// Two helpers of every handler that answers with records: picking the
// error to answer from the ones a step produced, and writing an answer
// only once an enclosing transaction has committed.

#include <functional>
#include <initializer_list>
#include <optional>

#include "framework/tools/errors/error.h"

namespace qs::core {
class App;
}

namespace qs::apis {

// The first of `errs` (empty entries skipped) that is an API error or
// wraps one, searched through every wrapped and joined cause, returned as
// the error that carries it; when none does, a 500 "Something went wrong
// while processing your request." whose raw data joins the given errors.
// Callers pass the error that happened first and the API error they would
// answer for it second, so an API error raised deeper reaches the client
// unchanged.
[[nodiscard]] Error firstApiError(std::initializer_list<std::optional<Error>> errs);

// The error node in `err`'s chain (itself first) that carries an API
// error, or nullopt.
[[nodiscard]] std::optional<Error> findApiErrorNode(const Error& err);

// Runs `respond` now, or, when `waitForTx` is set and `app` is bound to a
// transaction, once that transaction has committed (not at all when it
// rolls back); a failure then is collected by the transaction runner.
[[nodiscard]] Status execAfterSuccessTx(bool waitForTx, core::App& app, std::function<Status()> respond);

}  // namespace qs::apis
