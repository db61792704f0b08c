#pragma once

// The audit trail of account events: sign-ups, suspensions, role and
// quota changes, written to `audit` with the source "control".

#include <optional>
#include <string_view>

#include "framework/core/app.h"
#include "framework/tools/any/any.h"

namespace tavix::control {

void auditAccountEvents(qs::core::App& app);
// Writes one audit row; a failure is logged, never returned.
void writeAudit(qs::core::App& app, std::string_view actor, std::string_view actorEmail, std::string_view action,
                std::string_view target, const std::optional<qs::Any::Map>& detail = std::nullopt);

}  // namespace tavix::control
