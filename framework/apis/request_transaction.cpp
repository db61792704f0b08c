#include "framework/apis/request_transaction.h"

#include "framework/core/base_app.h"

namespace qs::apis {

Status inRequestTransaction(core::RequestEvent& e, const std::function<Status(core::App& tx)>& body) {
  struct Restore {
    core::RequestEvent& e;
    const core::AppPtr& outer;
    ~Restore() { e.App = outer; }
  };
  const core::AppPtr outer = e.App;
  return outer->RunInTransaction([&](core::App& tx) -> Status {
    const Restore restore{e, outer};
    e.App = core::sharedApp(tx);
    return body(tx);
  });
}

}  // namespace qs::apis
