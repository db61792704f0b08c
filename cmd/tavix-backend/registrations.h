#pragma once

// The product's parts that register their commands and hooks on the root.
// Each decides by itself whether its role applies to this process.

#include "framework/core/app.h"

namespace tavix::backend {

void registerControlPlane(qs::core::App& app);
void registerCronAutomations(qs::core::App& app);
void registerWebhooks(qs::core::App& app);
void registerFunctions(qs::core::App& app);
void registerPageSessions(qs::core::App& app);

}  // namespace tavix::backend
