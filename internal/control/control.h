#pragma once

// The control plane of the hosting service: with TAVIX_CONTROL exactly "1"
// the same executable serves customer accounts, the waitlist, the audit
// trail, password changes, the feedback board and the fleet daemon's
// bandwidth reports.

#include "framework/core/app.h"

namespace tavix::control {

// Wires every control-plane hook and route; does nothing unless
// TAVIX_CONTROL is exactly "1". Called once, before the command line runs.
void Register(qs::core::App& app);

}  // namespace tavix::control
