#pragma once

// The superusers' settings API under /api/settings: reading the settings
// (never a secret in clear), changing them, and the checks behind the
// settings screens: an S3 storage test, a test e-mail and the client
// secret of Apple's sign-in.
//
// Reading and changing go through the app's request hooks on clones of the
// live settings; the live settings change only through a successful save,
// which other processes on the same data directory then reload.

#include "framework/core/events.h"
#include "framework/core/request_event.h"
#include "framework/tools/router/router.h"

namespace qs::apis {

// Binds the group "/settings" of `api`, guarded by RequireSuperuserAuth:
//   GET   ""                              the settings, secrets left out
//   PATCH ""                              merge the body, save, answer as GET
//   POST  "/test/s3"                      {"filesystem"} (204)
//   POST  "/test/email"                   {"email","template","collection"} (204)
//   POST  "/apple/generate-client-secret" {"clientId","teamId","keyId",
//                                         "privateKey","duration"} -> {"secret"}
void bindSettingsApi(const core::AppPtr& app, router::RouterGroup<core::RequestEvent>& api);

}  // namespace qs::apis
