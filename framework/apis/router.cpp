/*
 * Assembles the API router: a factory that makes an event for each request, middlewares bound on
 * the root, and the route families bound on the "/api" group. The middlewares sit on the root
 * router, so they cover routes outside that group too. Nothing is served here; the caller receives
 * sole ownership of the router.
 */
#include "framework/apis/router.h"

#include <utility>

#include "framework/apis/activity_logger.h"
#include "framework/apis/auth_token.h"
#include "framework/apis/backup_api.h"
#include "framework/apis/batch.h"
#include "framework/apis/body_limit.h"
#include "framework/apis/collection_api.h"
#include "framework/apis/cron_api.h"
#include "framework/apis/file_api.h"
#include "framework/apis/health.h"
#include "framework/apis/logs_api.h"
#include "framework/apis/panic_recover.h"
#include "framework/apis/rate_limit.h"
#include "framework/apis/realtime.h"
#include "framework/apis/record_auth.h"
#include "framework/apis/record_crud.h"
#include "framework/apis/security_headers.h"
#include "framework/apis/settings_api.h"
#include "framework/apis/sql_api.h"
#include "framework/apis/superuser_ips.h"
#include "framework/apis/ui_extensions.h"

namespace qs::apis {

Result<std::unique_ptr<core::ApiRouter>> NewRouter(const core::AppPtr& app) {
  // Checked before the factory captures the app, since every event is built on it and
  // bindUIExtensions dereferences it.
  if (!app) return fail("missing app");
  auto router = router::NewRouter<core::RequestEvent>(
      [app](router::ResponseWriter& w, router::Request& r) {
        return router::EventWithCleanup<core::RequestEvent>{std::make_unique<core::RequestEvent>(app, &w, &r), {}};
      });

  router->Bind(ActivityLogger());
  router->Bind(PanicRecover());
  router->Bind(RateLimit());
  router->Bind(LoadAuthToken());
  router->Bind(SuperuserIPsWhitelist());
  router->Bind(SecurityHeaders());
  router->Bind(BodyLimit(kDefaultMaxBodySize));

  auto& api = router->Group("/api");

  // The route families, each bound by its own function; the order is the
  // order of their routes in the router.
  bindSettingsApi(app, api);
  bindCollectionApi(app, api);
  bindRecordCrudApi(app, api);
  bindRecordAuthApi(app, api);
  bindLogsApi(app, api);
  bindBackupApi(app, api);
  bindCronApi(app, api);
  bindFileApi(app, api);
  bindBatchApi(app, api);
  bindRealtimeApi(app, api);

  // The empty path makes the group's prefix the whole route, GET /api/health.
  api.Group("/health").GET("", healthCheck);

  // The SQL console binds after the health route.
  bindSqlApi(app, api);

  bindUIExtensions(*app);
  return router;
}

}  // namespace qs::apis
