/*
 * Wires the handlers of the management and invocation code to paths in one route group and builds
 * the package's error answers. Each handler is a plain function over the registrar and the
 * request; the closures made here share ownership of the registrar, so it lives as long as the
 * routes do. The superuser guard is bound route by route rather than on the group, since the
 * function call routes in the same group go without it.
 */
#include "internal/appfunction/routes.h"

#include <set>

#include "framework/apis/backup_api_json.h"
#include "framework/apis/guards.h"
#include "framework/tools/json/json.h"
#include "internal/appfunction/fence.h"
#include "internal/appfunction/http_invoke.h"
#include "internal/appfunction/management.h"
#include "internal/producterror/producterror.h"

namespace tavix::appfunction {

namespace core = qs::core;

qs::Status answerJSON(core::RequestEvent& e, int status, std::string text) {
  // Parsed before the text is moved away in the next statement; a text that does not parse is
  // still handed on, paired with an empty value.
  auto plain = qs::json::parseAny(text);
  return e.JSON(status, qs::apis::admin_ops_detail::orderedJSON(std::move(text), plain ? *plain : qs::Any()));
}

qs::Status functionError(core::RequestEvent& e, int status, std::string_view code, std::string_view message) {
  return answerJSON(e, status, tavix::producterror::statusBody(status, code, message));
}

void bindRoutes(const std::shared_ptr<Registrar>& r, core::ApiRouter& router) {
  auto& api = router.Group("/api/tavix");
  auto superuser = [](qs::router::Route<core::RequestEvent>& route) { route.Bind(qs::apis::RequireSuperuserAuth()); };
  auto with = [r](qs::Status (*handler)(Registrar&, core::RequestEvent&)) {
    return [r, handler](core::RequestEvent& e) { return handler(*r, e); };
  };
  superuser(api.GET("/functions-state", with(handleState)));
  superuser(api.GET("/functions-readiness", with(handleReadiness)));
  superuser(api.POST("/functions-reconcile", with(handleReconcile)));
  superuser(api.POST("/functions-quota", with(handleQuota)));
  superuser(api.POST("/functions/secret", with(handleSecret)));
  superuser(api.POST("/functions/{id}/run", with(handleRunNow)));
  superuser(api.GET("/functions-live-bundles", with(handleLiveBundles)));
  superuser(api.POST("/functions/invocations/{id}/replay", with(replayInvocation)));
  superuser(api.POST("/functions/invocations/{id}/cancel", with(cancelInvocation)));
  superuser(api.GET("/functions-runtime", with(runtimeProjection)));
  // The closure may keep the method pointer because it points to a string literal, which lives as
  // long as the program.
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    api.Route(method, "/functions/{id}", [r, method](core::RequestEvent& e) {
      return handleHTTPInvocation(*r, e, method);
    });
  }
}

}  // namespace tavix::appfunction
