#include "internal/control/tavixd_service.h"

#include "framework/apis/guards.h"
#include "framework/core/record.h"
#include "framework/core/serve_event.h"
#include "framework/tools/sqldb/query.h"
#include "internal/control/bandwidth.h"
#include "internal/control/product_reply.h"

namespace tavix::control {

bool requireTavixdService(qs::core::RequestEvent& e, const StripeReconciliationGate* stripe, qs::Status& written) {
  const auto& auth = e.Auth;
  if (!auth || !auth->Verified()) {
    written = writeProductError(e, 403, "tavixd-service-disabled", "tavixd service is disabled");
    return false;
  }
  const std::string scope = auth->GetString("scope");
  if ((scope != "router" && scope != "worker") || (scope == "worker" && auth->GetString("boxId").empty())) {
    written = writeProductError(e, 403, "tavixd-service-scope", "tavixd service scope is invalid");
    return false;
  }
  if (stripe && !stripe->reconciliationReady(std::chrono::system_clock::now())) {
    written = writeProductError(e, 503, "billing-reconciliation-pending",
                                "authoritative Stripe reconciliation has not completed");
    return false;
  }
  return true;
}

bool requireTavixdWorkerPlacement(qs::core::RequestEvent& e, std::string_view slug, std::string_view owner,
                                  qs::Status& written) {
  const std::string boxId = e.Auth ? e.Auth->GetString("boxId") : std::string();
  bool bound = false;
  if (!boxId.empty() && !slug.empty()) {
    auto placements = e.App->FindCachedCollectionByNameOrId("placements");
    if (placements) {
      auto placement = e.App->FindFirstRecordByFilter(*placements, "slug = {:slug}",
                                                      {{{"slug", qs::sqldb::Value(std::string(slug))}}});
      bound = placement && (*placement)->GetString("status") == "active" && (*placement)->GetString("boxId") == boxId &&
              (owner.empty() || (*placement)->GetString("owner") == owner);
    }
  }
  if (bound) return true;
  written = writeProductError(e, 403, "box-scope-forbidden", "worker identity is not bound to this app");
  return false;
}

namespace tavixd_detail {

using Handler = qs::Status (*)(qs::core::RequestEvent&);

qs::Status ready(qs::core::RequestEvent& e) { return e.NoContent(204); }

}  // namespace tavixd_detail

void registerTavixdService(qs::core::App& app, std::shared_ptr<const StripeReconciliationGate> stripe) {
  app.OnServe().BindFunc([stripe](qs::core::ServeEvent& e) -> qs::Status {
    auto guarded = [stripe](tavixd_detail::Handler handler) {
      return [stripe, handler](qs::core::RequestEvent& re) -> qs::Status {
        qs::Status written;
        if (!requireTavixdService(re, stripe.get(), written)) return written;
        return handler(re);
      };
    };
    auto& r = *e.Router;
    const auto auth = [] { return qs::apis::RequireAuth({"tavixd_services"}); };
    r.GET("/api/tavix/tavixd/ready", guarded(tavixd_detail::ready)).Bind(auth());
    r.POST("/api/tavix/tavixd/bandwidth/buckets", guarded(tavixdWriteBandwidth)).Bind(auth());
    r.GET("/api/tavix/tavixd/bandwidth/usage", guarded(tavixdReadBandwidth)).Bind(auth());
    return e.Next();
  });
}

}  // namespace tavix::control
