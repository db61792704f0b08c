// The registrations of the product's parts. Those whose package is not
// built yet return at once until the package replaces them.

#include "cmd/tavix-backend/registrations.h"

#include "internal/appcron/appcron.h"
#include "internal/appfunction/registrar.h"
#include "internal/appsession/appsession.h"
#include "internal/appwebhook/appwebhook.h"
#include "internal/control/control.h"
#include "internal/control/schema_steps.h"

namespace tavix::backend {

// The hosted lock-down applies to hosted app processes too, so it is bound
// whatever the role; the control plane itself binds nothing outside its
// role.
void registerControlPlane(qs::core::App& app) {
  control::bindHostedLockdown(app);
  control::Register(app);
}
void registerCronAutomations(qs::core::App& app) { tavix::appcron::Register(app); }
void registerWebhooks(qs::core::App& app) { appwebhook::Register(app); }
void registerFunctions(qs::core::App& app) { appfunction::Register(app); }
void registerPageSessions(qs::core::App& app) { tavix::appsession::Register(app); }

}  // namespace tavix::backend
