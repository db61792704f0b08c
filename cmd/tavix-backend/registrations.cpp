// The parts behind these registrations are not built yet: each returns at
// once until its package replaces it.

#include "cmd/tavix-backend/registrations.h"

#include "internal/appfunction/registrar.h"

namespace tavix::backend {

void registerControlPlane(qs::core::App&) {}
void registerCronAutomations(qs::core::App&) {}
void registerWebhooks(qs::core::App&) {}
void registerFunctions(qs::core::App& app) { appfunction::Register(app); }
void registerPageSessions(qs::core::App&) {}

}  // namespace tavix::backend
