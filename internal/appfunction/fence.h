#pragma once

// The maintenance fence: background function work (the queue, clean-up,
// schedules, HTTP invocations) holds still while the operator pauses
// functions or while the fleet has put a maintenance marker on the app.

#include <optional>
#include <string>

#include "framework/core/app.h"

namespace tavix::appfunction {

// The marker file of a data directory in the fleet layout
// (<root>/apps/<app>/qs_data gives <root>/caddy/maint/<app>.maint); none
// for any other layout.
[[nodiscard]] std::optional<std::string> fleetMaintenanceMarker(const std::string& dataDir);

// Whether the marker is there (any kind of file, a final link not
// followed). A look-up that fails for another reason than a missing file
// counts as present: when in doubt, work holds still.
[[nodiscard]] bool maintenanceMarkerPresent(const std::string& marker);

// TAVIX_FUNCTIONS_PAUSED "1"; else the fleet marker; outside the fleet
// layout, TAVIX_CLOUD "1". Evaluated afresh at every call.
[[nodiscard]] bool migrationFenced(const qs::core::App& app);

}  // namespace tavix::appfunction
