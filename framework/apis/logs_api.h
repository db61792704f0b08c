#pragma once

// The superusers' logs API under /api/logs: a paged, filtered list of the
// log entries, their hourly counts and single entries. Successful reads of
// the logs leave no request-log entry of their own.

#include "framework/core/events.h"
#include "framework/core/request_event.h"
#include "framework/tools/router/router.h"

namespace qs::apis {

// Binds the group "/logs" of `api`, guarded by RequireSuperuserAuth and
// marked with SkipSuccessActivityLog:
//   GET ""       list page of log entries (page, perPage, sort, filter, skipTotal)
//   GET "/stats" [{"date","total"}] per hour, optional filter
//   GET "/{id}"  one entry {"id","created","data","message","level"}
void bindLogsApi(const core::AppPtr& app, router::RouterGroup<core::RequestEvent>& api);

}  // namespace qs::apis
