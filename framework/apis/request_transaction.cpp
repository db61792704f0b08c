/*
 * Both entry points share one template, which swaps the event's app for the transaction's while
 * the body runs and restores it through a destructor.
 */
#include "framework/apis/request_transaction.h"

#include "framework/core/base_app.h"

namespace qs::apis {
namespace {

template <class Event>
Status inTransactionOf(Event& e, const std::function<Status(core::App& tx)>& body) {
  struct Restore {
    Event& e;
    const core::AppPtr& outer;
    ~Restore() { e.App = outer; }
  };
  // A copy, since e.App is overwritten below while this app is still running the transaction and
  // Restore still refers to it.
  const core::AppPtr outer = e.App;
  return outer->RunInTransaction([&](core::App& tx) -> Status {
    const Restore restore{e, outer};
    e.App = core::sharedApp(tx);
    return body(tx);
  });
}

}  // namespace

Status inRequestTransaction(core::RequestEvent& e, const std::function<Status(core::App& tx)>& body) {
  return inTransactionOf(e, body);
}

Status inEventTransaction(core::RecordEvent& e, const std::function<Status(core::App& tx)>& body) {
  return inTransactionOf(e, body);
}

}  // namespace qs::apis
