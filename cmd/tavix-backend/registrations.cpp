// The parts behind these registrations are not built yet: each returns at
// once until its package replaces it.

#include "cmd/tavix-backend/registrations.h"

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
void registerCronAutomations(qs::core::App&) {}
void registerWebhooks(qs::core::App&) {}
void registerFunctions(qs::core::App&) {}
void registerPageSessions(qs::core::App&) {}

}  // namespace tavix::backend
