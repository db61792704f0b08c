#pragma once

// The superusers' crons API under /api/crons: the jobs of the app's
// scheduler, and running one of them at once, outside its schedule.

#include "framework/core/events.h"
#include "framework/core/request_event.h"
#include "framework/tools/router/router.h"

namespace qs::apis {

// Binds the group "/crons" of `api`, guarded by RequireSuperuserAuth:
//   GET  ""      [{"id","expression"}]: other jobs by id, then the system
//                ("__qs") jobs in the scheduler's order
//   POST "/{id}" starts the job in the background (204), 404 for no such id
void bindCronApi(const core::AppPtr& app, router::RouterGroup<core::RequestEvent>& api);

}  // namespace qs::apis
