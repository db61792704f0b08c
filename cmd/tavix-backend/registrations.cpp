// The registrations of the product's parts. Those whose package is not
// built yet return at once until the package replaces them.

#include "cmd/tavix-backend/registrations.h"

#include "internal/appfunction/registrar.h"

namespace tavix::backend {

void registerControlPlane(qs::core::App&) {}
void registerCronAutomations(qs::core::App&) {}
void registerWebhooks(qs::core::App&) {}
void registerFunctions(qs::core::App& app) { appfunction::Register(app); }
void registerPageSessions(qs::core::App&) {}

}  // namespace tavix::backend
