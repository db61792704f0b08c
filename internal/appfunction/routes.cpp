#include "internal/appfunction/routes.h"

#include <set>

#include "framework/apis/backup_api_json.h"
#include "framework/apis/guards.h"
#include "framework/tools/json/json.h"
#include "internal/appfunction/fence.h"
#include "internal/appfunction/management.h"

namespace tavix::appfunction {

namespace core = qs::core;

qs::Status answerJSON(core::RequestEvent& e, int status, std::string text) {
  auto plain = qs::json::parseAny(text);
  return e.JSON(status, qs::apis::admin_ops_detail::orderedJSON(std::move(text), plain ? *plain : qs::Any()));
}

qs::Status functionError(core::RequestEvent& e, int status, std::string_view code, std::string_view message) {
  qs::json::Writer w;
  w.beginObject();
  w.key("status");
  w.integer(status);
  w.key("message");
  w.string(message);
  w.key("data");
  w.beginObject();
  w.key("code");
  w.string(code);
  w.endObject();
  w.endObject();
  return answerJSON(e, status, w.take());
}

namespace {

constexpr size_t kMaxHTTPBodyBytes = 1048576;

// The public call of a function. The checks in front of the run are all
// here; until this process has a runtime to run it in, an admitted call
// answers that the runtime is unavailable.
qs::Status handleHTTPInvocation(Registrar& r, core::RequestEvent& e, std::string_view method) {
  if (migrationFenced(r.app())) return functionError(e, 503, "functions-paused", "Functions are temporarily paused.");
  auto def = r.definition(e.Request->PathValue("id"));
  if (!def || !def->Enabled) return functionError(e, 404, "not-found", "No such enabled function.");
  const Trigger* matched = nullptr;
  for (const auto& t : triggersOf(*def)) {
    if (t.Type != "http") continue;
    for (const auto& m : t.Methods) {
      if (m == method) matched = &t;
    }
  }
  if (!matched) return functionError(e, 405, "method-not-allowed", "Method is not enabled for this function.");
  if (matched->Auth == "required" && !e.Auth) {
    return functionError(e, 401, "authentication-required", "Authentication is required.");
  }
  auto body = qs::router::ReadAll(*e.Request->Body, kMaxHTTPBodyBytes);
  if (!body) return functionError(e, 413, "body-too-large", "Function request exceeds 1 MiB.");
  return functionError(e, 503, "runtime-unavailable", "Function runtime is unavailable.");
}

}  // namespace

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
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    api.Route(method, "/functions/{id}", [r, method](core::RequestEvent& e) {
      return handleHTTPInvocation(*r, e, method);
    });
  }
}

}  // namespace tavix::appfunction
