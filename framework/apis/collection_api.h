#pragma once

// The superusers' schema API under /api/collections: list, view, create,
// update, delete, truncate and import of collections, blank templates of
// the three collection types, and view queries tried without saving.
//
// The handlers only parse, look up and fire the matching request hook of
// the app; the hook chain's last step does the work, so bound handlers can
// inspect, change or refuse a request before it takes effect. Success
// answers of hooked routes wait for the commit of a transaction that a
// handler opened around Next, and are dropped on its rollback.

#include "framework/core/events.h"
#include "framework/core/request_event.h"
#include "framework/tools/router/router.h"

namespace qs::apis {

// Binds the group "/collections" of `api`, guarded by RequireSuperuserAuth:
//   GET    ""                      list (filter/sort on id, created, updated,
//                                  name, system, type)
//   POST   ""                      create
//   GET    "/{collection}"         view (id or name)
//   PATCH  "/{collection}"         update
//   DELETE "/{collection}"         delete (204)
//   DELETE "/{collection}/truncate" delete every record (204)
//   PUT    "/import"               import definitions (204)
//   GET    "/meta/scaffolds"       {"auth","base","view"} templates
//   POST   "/meta/dry-run-view"    {"fields","sample"} of a view query
void bindCollectionApi(const core::AppPtr& app, router::RouterGroup<core::RequestEvent>& api);

}  // namespace qs::apis
