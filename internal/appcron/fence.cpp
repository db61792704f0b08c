#include "internal/appcron/fence.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "framework/tools/osutils/clean_path.h"

namespace tavix::appcron {

bool migrationFenced(const std::string& dataDir) {
  namespace os = qs::osutils;
  const std::string clean = os::CleanPath(dataDir);
  const std::string appDir = os::DirName(clean);
  const std::string appName = os::BaseName(appDir);
  const std::string appsDir = os::DirName(appDir);
  if (os::BaseName(clean) != "qs_data" || os::BaseName(appsDir) != "apps" || appName.empty() || appName == ".") {
    const char* cloud = std::getenv("TAVIX_CLOUD");
    return cloud && std::string_view(cloud) == "1";
  }
  const std::string marker = os::JoinPath(os::DirName(appsDir), "caddy/maint/" + appName + ".maint");
  struct stat st {};
  if (::stat(marker.c_str(), &st) == 0) return true;
  // Only a marker that is not there lets work through; a directory we
  // cannot look into holds it back.
  return errno != ENOENT && errno != ENOTDIR;
}

}  // namespace tavix::appcron
