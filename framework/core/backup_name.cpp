/*
 * Builds a backup's zip file name from a prefix, the app's snake-cased name and a UTC time;
 * settings and clock are read apart from the formatting, so a fixed time gives a fixed name.
 */
#include <ctime>

#include <fmt/format.h>

#include "framework/core/app.h"
#include "framework/core/backup.h"
#include "framework/core/settings.h"
#include "framework/tools/inflector/inflector.h"

namespace qs::core {

namespace {
constexpr size_t kMaxAppNameLength = 50;
}

std::string backupNameAt(std::string_view prefix, std::string_view appName,
                         std::chrono::system_clock::time_point at) {
  std::string app = inflector::Snakecase(appName);
  // Snake case is plain ASCII: bytes are characters.
  if (app.size() > kMaxAppNameLength) app.resize(kMaxAppNameLength);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 print as 202603; fractions of a
  // second are dropped, so calls within one second can give equal names.
  return fmt::format("{}{}_{:04}{:02}{:02}{:02}{:02}{:02}.zip", prefix, app, utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string generateBackupName(App& app, std::string_view prefix) {
  return backupNameAt(prefix, app.Settings()->snapshot().Meta.AppName, std::chrono::system_clock::now());
}

}  // namespace qs::core
