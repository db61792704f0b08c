// The app's migration entry points.

#include "framework/core/base_app.h"

namespace qs::core {

Status BaseApp::RunSystemMigrations() { return ok(); }
Status BaseApp::RunAppMigrations() { return ok(); }
Status BaseApp::RunAllMigrations() { return ok(); }

}  // namespace qs::core
