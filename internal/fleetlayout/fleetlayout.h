#pragma once

// The fleet's layout of an app's data directory, and the maintenance marker
// the fleet puts beside it: while the marker is there, the app's background
// work (cron, functions, webhook deliveries) holds still.

#include <optional>
#include <string>

namespace tavix::fleetlayout {

// The marker file of a data directory in the fleet layout
// (<root>/apps/<app>/qs_data gives <root>/caddy/maint/<app>.maint); none
// for any other layout.
[[nodiscard]] std::optional<std::string> fleetMaintenanceMarker(const std::string& dataDir);

// Whether the marker is there (any kind of file, a final link not
// followed). A look-up that fails for another reason than "does not exist"
// (a marker or parent missing) counts as present: when in doubt, work holds
// still.
[[nodiscard]] bool maintenanceMarkerPresent(const std::string& marker);

// Whether the app of that data directory must hold its background work
// still: in the fleet layout exactly while its marker is there, hosted or
// not; outside it, where no marker can be consulted, exactly when the
// process is hosted (in doubt, work holds still).
[[nodiscard]] bool fenced(const std::string& dataDir, bool hosted);

}  // namespace tavix::fleetlayout
