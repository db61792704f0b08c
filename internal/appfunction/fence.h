#pragma once

// The maintenance fence: background function work (the queue, clean-up,
// schedules, HTTP invocations) holds still while the operator pauses
// functions or while the fleet has put a maintenance marker on the app.

#include <optional>
#include <string>

#include "framework/core/app.h"

namespace tavix::appfunction {

// TAVIX_FUNCTIONS_PAUSED "1"; else the fleet marker; outside the fleet
// layout, TAVIX_CLOUD "1". Evaluated afresh at every call.
[[nodiscard]] bool migrationFenced(const qs::core::App& app);

}  // namespace tavix::appfunction
