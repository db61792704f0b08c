// The parts behind these registrations that are not built yet return at
// once until their package replaces them.

#include "cmd/tavix-backend/registrations.h"

#include "internal/appwebhook/appwebhook.h"

namespace tavix::backend {

void registerControlPlane(qs::core::App&) {}
void registerCronAutomations(qs::core::App&) {}
void registerWebhooks(qs::core::App& app) { appwebhook::Register(app); }
void registerFunctions(qs::core::App&) {}
void registerPageSessions(qs::core::App&) {}

}  // namespace tavix::backend
