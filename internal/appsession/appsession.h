#pragma once

// Sessions for an app's private pages. The app's front end turns its bearer
// token into an HTTP-only session cookie; the front proxy asks the verify
// route, before it serves a private page, whether the browser's cookie
// names a record that the page's audience admits. Which auth collections
// and roles count comes from files that a deployment places in the data
// directory; they are read afresh at every request and never written.

#include "framework/core/app.h"

namespace tavix::appsession {

// Binds the session routes on serve; binds nothing in the control-plane and
// backup-only roles.
void Register(qs::core::App& app);

}  // namespace tavix::appsession
