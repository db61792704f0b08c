#pragma once

// Helpers of every handler that answers with records: picking the error
// to answer from the ones a step produced, writing an answer only once an
// enclosing transaction has committed, and finding the collection a route
// names.

#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "framework/core/collection.h"
#include "framework/tools/errors/error.h"

namespace qs::core {
class App;
class RequestEvent;
}  // namespace qs::core

namespace qs::apis {

// The answers of a request body that cannot be read into a form, and of a
// form that reads but does not validate.
inline constexpr std::string_view kLoadFailedMessage = "An error occurred while loading the submitted data.";
inline constexpr std::string_view kValidationFailedMessage = "An error occurred while validating the submitted data.";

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
// The same for an answer that reads through the request's app (an
// enriched record): when it waits for the transaction of e.App, it runs
// with e.App set to that transaction's parent for the while, since a
// finished transaction's app reads nothing any more.
[[nodiscard]] Status execAfterSuccessTx(bool waitForTx, core::RequestEvent& e, std::function<Status()> respond);

// The cached collection named by the path value `param`; when there is
// none, a 404 with `message` (carrying the lookup's own error, when it
// failed).
[[nodiscard]] Result<core::CollectionConstPtr> pathCollectionOr404(core::RequestEvent& e, std::string_view param,
                                                                   std::string_view message);

}  // namespace qs::apis
