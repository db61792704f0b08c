#pragma once

// The app's cron automations, declared as rows of the managed collection
// `qs_crons`: scheduled jobs on the framework cron, record automations after
// a matching record was created or updated, and a superuser route that runs
// one job at once. Failures are logged ("appcron: ...") and never fail the
// request, save or bootstrap that started them.

#include "framework/core/app.h"

namespace tavix::appcron {

// Builds the registrar and binds its hooks; binds nothing in the
// control-plane and backup-only roles.
void Register(qs::core::App& app);

}  // namespace tavix::appcron
