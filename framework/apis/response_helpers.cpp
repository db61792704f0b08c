/*
 * Picks the error to answer with, times the answer around a transaction and looks up the
 * collection a route names. An answer that must wait is registered with the transaction's
 * OnComplete and the caller gets ok at once, so whatever it captures has to live until the
 * transaction ends.
 */
#include "framework/apis/response_helpers.h"

#include <utility>
#include <vector>

#include "framework/core/app.h"
#include "framework/core/base_app.h"
#include "framework/core/request_event.h"
#include "framework/tools/router/api_error.h"

namespace qs::apis {

// Searches depth first: the node itself, then its joined parts in order, then its cause. Testing
// only the node's own detail means that a wrapper is passed over and the wrapped API error is
// returned without the added context.
std::optional<Error> findApiErrorNode(const Error& err) {
  if (dynamic_cast<const router::ApiError*>(err.detail()) != nullptr) return err;
  for (const Error& part : err.joined()) {
    if (auto found = findApiErrorNode(part)) return found;
  }
  if (auto cause = err.unwrap()) return findApiErrorNode(*cause);
  return std::nullopt;
}

Error firstApiError(std::initializer_list<std::optional<Error>> errs) {
  std::vector<Error> present;
  for (const auto& err : errs) {
    if (!err) continue;
    if (auto api = findApiErrorNode(*err)) return *api;
    present.push_back(*err);
  }
  return router::NewInternalServerError("", Error::join(present));
}

Status execAfterSuccessTx(bool waitForTx, core::App& app, std::function<Status()> respond) {
  if (waitForTx) {
    if (auto tx = app.TxInfo()) {
      tx->OnComplete([respond = std::move(respond)](const std::optional<Error>& txErr) -> Status {
        if (txErr) return ok();
        return respond();
      });
      return ok();
    }
  }
  return respond();
}

Status execAfterSuccessTx(bool waitForTx, core::RequestEvent& e, std::function<Status()> respond) {
  const std::shared_ptr<core::TxAppInfo> tx = waitForTx ? e.App->TxInfo() : nullptr;
  if (!tx) return respond();
  // Held weakly because the transaction info keeps this callback; a shared pointer in it would
  // form a cycle.
  std::weak_ptr<core::TxAppInfo> weak = tx;
  tx->OnComplete([&e, weak, respond = std::move(respond)](const std::optional<Error>& txErr) -> Status {
    if (txErr) return ok();
    const auto info = weak.lock();
    core::AppPtr parent = info ? info->parent() : nullptr;
    // When the event has already been given another app, or the transaction info is gone, the
    // answer runs with e.App as it stands.
    if (!parent || e.App->TxInfo() != info) return respond();
    const core::AppPtr finished = std::exchange(e.App, std::move(parent));
    Status st = respond();
    // Puts the finished transaction's app back, so the code that bound it finds the event as it
    // left it.
    e.App = finished;
    return st;
  });
  return ok();
}

Result<core::CollectionConstPtr> pathCollectionOr404(core::RequestEvent& e, std::string_view param,
                                                    std::string_view message) {
  auto found = e.App->FindCachedCollectionByNameOrId(e.Request->PathValue(param));
  if (!found) return fail(e.NotFoundError(message, found.error()));
  if (!*found) return fail(e.NotFoundError(message));
  return std::move(*found);
}

}  // namespace qs::apis
