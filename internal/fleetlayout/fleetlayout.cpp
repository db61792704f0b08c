#include "internal/fleetlayout/fleetlayout.h"

#include <sys/stat.h>

#include <cerrno>

#include "framework/tools/osutils/clean_path.h"

namespace tavix::fleetlayout {

namespace os = qs::osutils;

std::optional<std::string> fleetMaintenanceMarker(const std::string& dataDir) {
  const std::string clean = os::CleanPath(dataDir);
  const std::string appDir = os::DirName(clean);
  const std::string appName = os::BaseName(appDir);
  const std::string appsDir = os::DirName(appDir);
  if (os::BaseName(clean) != "qs_data" || appName.empty() || appName == "." || appName == "/" ||
      os::BaseName(appsDir) != "apps") {
    return std::nullopt;
  }
  return os::JoinPath(os::DirName(appsDir), "caddy/maint/" + appName + ".maint");
}

bool maintenanceMarkerPresent(const std::string& marker) {
  struct stat st {};
  if (::lstat(marker.c_str(), &st) == 0) return true;
  // Only a marker known to be missing lets work run. Any other failure
  // (a parent that is not a directory, a loop, no permission) leaves the
  // fleet's intent unknown, so work holds still.
  return errno != ENOENT;
}

bool fenced(const std::string& dataDir, bool hosted) {
  if (auto marker = fleetMaintenanceMarker(dataDir)) return maintenanceMarkerPresent(*marker);
  return hosted;
}

}  // namespace tavix::fleetlayout
