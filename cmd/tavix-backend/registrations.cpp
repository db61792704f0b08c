// The parts behind these registrations that are not built yet return at
// once until their package replaces them.

#include "cmd/tavix-backend/registrations.h"

#include "internal/appcron/appcron.h"
#include "internal/appsession/appsession.h"

namespace tavix::backend {

void registerControlPlane(qs::core::App&) {}
void registerCronAutomations(qs::core::App& app) { tavix::appcron::Register(app); }
void registerWebhooks(qs::core::App&) {}
void registerFunctions(qs::core::App&) {}
void registerPageSessions(qs::core::App& app) { tavix::appsession::Register(app); }

}  // namespace tavix::backend
