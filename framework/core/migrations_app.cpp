// The app's migration entry points.

#include "framework/core/base_app.h"
#include "framework/core/migrations_list.h"
#include "framework/core/migrations_runner.h"

namespace qs::core {

Status BaseApp::RunSystemMigrations() {
  auto runner = NewMigrationsRunner(*this, SystemMigrations());
  QS_TRY(runner.Up());
  return ok();
}

Status BaseApp::RunAppMigrations() {
  auto runner = NewMigrationsRunner(*this, AppMigrations());
  QS_TRY(runner.Up());
  return ok();
}

Status BaseApp::RunAllMigrations() {
  // Copying drops the re-apply conditions, and registration keeps the
  // combined list in file-name order across both lists.
  MigrationsList all;
  all.Copy(SystemMigrations());
  all.Copy(AppMigrations());
  auto runner = NewMigrationsRunner(*this, std::move(all));
  QS_TRY(runner.Up());
  return ok();
}

}  // namespace qs::core
