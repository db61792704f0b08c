/*
 * Puts the service routes under one base path when the app starts serving, and holds the access
 * checks they share. A request passes record authentication, then the service guard, then for some
 * routes a router scope check, and only then its handler; the first step that refuses writes the
 * reply and ends the chain. The worker placement checks are not part of that chain and have to be
 * called for a given slug. The guard and the account deletion route share one Stripe client.
 */
#include "internal/control/tavixd_service.h"

#include <functional>

#include "framework/apis/guards.h"
#include "framework/core/record.h"
#include "framework/core/serve_event.h"
#include "framework/tools/sqldb/query.h"
#include "internal/control/account_deletion.h"
#include "internal/control/app_slots.h"
#include "internal/control/bandwidth.h"
#include "internal/control/stripe_client.h"
#include "internal/control/fleet_dedicated.h"
#include "internal/control/fleet_routes.h"
#include "internal/control/gateway.h"
#include "internal/control/product_reply.h"

namespace tavix::control {

// Refusals run from identity to scope to billing, so a caller without a valid identity gets a 403
// and never learns the billing state through the 503. `written` is assigned only on refusal, and
// the caller must return it then.
bool requireTavixdService(qs::core::RequestEvent& e, const StripeReconciliationGate* stripe, qs::Status& written) {
  const auto& auth = e.Auth;
  if (!auth || !auth->Verified()) {
    written = writeProductError(e, 403, "tavixd-service-disabled", "tavixd service is disabled");
    return false;
  }
  const std::string scope = auth->GetString("scope");
  // A worker must name its box, because the placement check compares that box id; a router record
  // passes without one.
  if ((scope != "router" && scope != "worker") || (scope == "worker" && auth->GetString("boxId").empty())) {
    written = writeProductError(e, 403, "tavixd-service-scope", "tavixd service scope is invalid");
    return false;
  }
  // A null gate skips this check, so without a billing client the identity checks alone decide.
  if (stripe && !stripe->reconciliationReady(std::chrono::system_clock::now())) {
    written = writeProductError(e, 503, "billing-reconciliation-pending",
                                "authoritative Stripe reconciliation has not completed");
    return false;
  }
  return true;
}

bool tavixdWorkerBoundToApp(qs::core::RequestEvent& e, std::string_view slug, std::string_view owner) {
  const std::string boxId = e.Auth ? e.Auth->GetString("boxId") : std::string();
  // An empty box id has to stop here, or it would equal the empty box id of a placement that has
  // none.
  if (boxId.empty() || slug.empty()) return false;
  auto placement = findPlacementBySlug(*e.App, slug);
  // A failed lookup counts as not bound. An empty owner drops the owner comparison, but status and
  // box must still match.
  return placement && (*placement)->GetString("status") == "active" && (*placement)->GetString("boxId") == boxId &&
         (owner.empty() || (*placement)->GetString("owner") == owner);
}

bool requireTavixdWorkerPlacement(qs::core::RequestEvent& e, std::string_view slug, std::string_view owner,
                                  qs::Status& written) {
  if (tavixdWorkerBoundToApp(e, slug, owner)) return true;
  written = writeProductError(e, 403, "box-scope-forbidden", "worker identity is not bound to this app");
  return false;
}

namespace tavixd_detail {

// Any callable, so a handler that needs more than the request (deletion
// takes billing's Stripe client) goes through the same guard.
using Handler = std::function<qs::Status(qs::core::RequestEvent&)>;

// Runs only after the guard, so a 204 also means the caller's scope was accepted and the billing
// gate, if there is one, is ready.
qs::Status ready(qs::core::RequestEvent& e) { return e.NoContent(204); }

}  // namespace tavixd_detail

void registerTavixdService(qs::core::App& app, std::shared_ptr<const stripeClient> stripe) {
  // The hook and each guarded route hold their own shared pointer, so the client stays alive after
  // this call for as long as the routes exist.
  app.OnServe().BindFunc([stripe](qs::core::ServeEvent& e) -> qs::Status {
    // A failed trim is logged and serving goes on, so handlers can still meet untrimmed ids.
    if (auto st = trimStoredSlotBoxIds(*e.App); !st) {
      e.App->Logger().Error("stored app-slot box ids could not be trimmed",
                            {qs::logger::Attr("err", st.error().message())});
    }
    using tavixd_detail::Handler;
    // Every route: the service guard, then (for the router's own routes)
    // the scope check with the route's message, then the handler.
    auto guarded = [stripe](Handler handler, const char* routerOnly = nullptr) {
      // Only the pointer to the refusal text is kept, so the text must outlive the routes; the
      // string literals passed below do.
      return [stripe, handler = std::move(handler), routerOnly](qs::core::RequestEvent& re) -> qs::Status {
        qs::Status written;
        if (!requireTavixdService(re, stripe.get(), written)) return written;
        if (routerOnly && re.Auth->GetString("scope") != "router") {
          return writeProductError(re, 403, "scope-forbidden", routerOnly);
        }
        return handler(re);
      };
    };
    auto& r = *e.Router;
    const auto auth = [] { return qs::apis::RequireAuth({"tavixd_services"}); };
    const std::string base = "/api/tavix/tavixd/";
    // The reference captures are used only while this hook runs; what the router keeps is the
    // lambda from guarded, which owns its captures.
    auto route = [&](const char* method, const char* path, Handler h, const char* routerOnly = nullptr) {
      r.Route(method, base + path, guarded(std::move(h), routerOnly)).Bind(auth());
    };
    auto get = [&](const char* path, Handler h, const char* routerOnly = nullptr) {
      route("GET", path, std::move(h), routerOnly);
    };
    auto post = [&](const char* path, Handler h, const char* routerOnly = nullptr) {
      route("POST", path, std::move(h), routerOnly);
    };
    get("ready", tavixd_detail::ready);
    get("custom-domains/quota", tavixdCustomDomainQuota);
    post("bandwidth/buckets", tavixdWriteBandwidth);
    get("bandwidth/usage", tavixdReadBandwidth);
    constexpr const char* kBoxTokenFormat = "box token format is router-only";
    get("box-token-format", tavixdBoxTokenFormat, kBoxTokenFormat);
    post("box-token-format/promote", tavixdPromoteBoxTokenFormat, kBoxTokenFormat);
    post("users/{id}/delete",
         [stripe](qs::core::RequestEvent& re) { return tavixdDeleteUserBillingSafe(re, stripe.get()); },
         "only the fleet router can delete accounts");
    constexpr const char* kReserve = "only the fleet router can reserve production app slots";
    constexpr const char* kFinalize = "only the fleet router can finalize production app slots";
    constexpr const char* kTierChange = "only the fleet router can finalize app tier changes";
    post("app-slots/reserve", tavixdReserveAppSlot, kReserve);
    post("app-slots/retire", tavixdRetireAppSlot, "only the fleet router can retire production app slots");
    post("app-slots/commit", tavixdCommitAppSlot, kFinalize);
    post("app-slots/release", tavixdReleaseAppSlot, kFinalize);
    post("app-slots/commit-tier-change", tavixdCommitAppTierChange, kTierChange);
    post("app-slots/abort-tier-change", tavixdAbortAppTierChange, kTierChange);
    // These three give no router text, so a worker that passes the guard reaches their handlers as
    // well as the router.
    post("app-slots/begin-abort", tavixdBeginAbortAppSlot);
    post("app-slots/abortable", tavixdAbortableAppSlots);
    post("app-slots/finalize-abort", tavixdFinalizeAbortAppSlot);
    constexpr const char* kDedicated = "only the fleet router can reconcile Dedicated capacity";
    post("dedicated/reserve", tavixdReserveDedicatedAllocation, kDedicated);
    post("dedicated/release", tavixdReleaseDedicatedAllocation, kDedicated);
    post("dedicated/worker-identity", tavixdEnsureDedicatedWorkerIdentity, kDedicated);
    post("dedicated/remove-worker-identity", tavixdRemoveDedicatedWorkerIdentity, kDedicated);
    get("collections/{collection}/records", tavixdListRecords);
    get("collections/{collection}/records/{id}", tavixdViewRecord);
    post("collections/{collection}/records", tavixdCreateRecord);
    route("PATCH", "collections/{collection}/records/{id}", tavixdUpdateRecord);
    route("DELETE", "collections/{collection}/records/{id}", tavixdDeleteRecord);
    return e.Next();
  });
}

}  // namespace tavix::control
