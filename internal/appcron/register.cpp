/*
 * Connects the automations to the app's hooks through one registrar that the hooks share.
 * Bootstrap sets the placement seed and ensures the collection, serving reconciles the jobs and
 * binds the run route, and later changes to job rows reconcile again. Record creates and updates
 * go to handleRecordEvent, which picks the matching jobs.
 */
#include <cstdlib>
#include <string_view>

#include "internal/appcron/appcron.h"
#include "internal/appcron/collection.h"
#include "internal/appcron/job.h"
#include "internal/appcron/registrar.h"
#include "internal/appcron/run_route.h"

namespace tavix::appcron {

namespace {

bool envIsOne(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

}  // namespace

void Register(qs::core::App& app) {
  if (envIsOne("TAVIX_CONTROL") || envIsOne("TAVIX_BACKUP_ONLY")) return;
  // The hooks capture this pointer and keep the registrar alive after Register returns.
  auto reg = std::make_shared<registrar>(app);

  app.OnBootstrap().BindFunc([reg](qs::core::BootstrapEvent& e) -> qs::Status {
    // The rest of the bootstrap runs first; if it fails, neither the seed nor the collection is
    // touched.
    QS_TRY(e.Next());
    reg->setSeed(e.App->DataDir());
    // A failure is only logged, so the app still starts without the collection.
    if (auto st = ensureCollection(*e.App); !st) {
      e.App->Logger().Warn("appcron: ensure qs_crons collection failed", {{"err", st.error()}});
    }
    return qs::ok();
  });

  app.OnServe().BindFunc([reg](qs::core::ServeEvent& e) -> qs::Status {
    reg->reconcile();
    if (e.Router) bindRunRoute(*e.Router);
    return e.Next();
  });

  const auto reconcileOnChange = [reg](qs::core::RecordEvent& e) -> qs::Status {
    reg->reconcile();
    return e.Next();
  };
  app.OnRecordAfterCreateSuccess({kCronsCollection}).BindFunc(reconcileOnChange);
  app.OnRecordAfterUpdateSuccess({kCronsCollection}).BindFunc(reconcileOnChange);
  app.OnRecordAfterDeleteSuccess({kCronsCollection}).BindFunc(reconcileOnChange);

  // Record automations run after the save succeeded (after its commit);
  // their failures are logged and never undo the save.
  app.OnRecordAfterCreateSuccess().BindFunc([reg](qs::core::RecordEvent& e) -> qs::Status {
    // Job rows arrive here too, but handleRecordEvent drops them because their collection name
    // starts with "qs_".
    reg->handleRecordEvent(*e.App, "on-create", e.Record);
    return e.Next();
  });
  app.OnRecordAfterUpdateSuccess().BindFunc([reg](qs::core::RecordEvent& e) -> qs::Status {
    reg->handleRecordEvent(*e.App, "on-update", e.Record);
    return e.Next();
  });
}

}  // namespace tavix::appcron
