#include "internal/appcron/fence.h"

#include <cstdlib>
#include <string_view>

#include "internal/fleetlayout/fleetlayout.h"

namespace tavix::appcron {

bool migrationFenced(const std::string& dataDir) {
  if (auto marker = fleetlayout::fleetMaintenanceMarker(dataDir)) return fleetlayout::maintenanceMarkerPresent(*marker);
  const char* cloud = std::getenv("TAVIX_CLOUD");
  return cloud && std::string_view(cloud) == "1";
}

}  // namespace tavix::appcron
