/*
 * Reports whether function work is on hold: an environment value of exactly "1" decides alone,
 * otherwise the fleet layout answers for the app's data directory.
 */
#include "internal/appfunction/fence.h"

#include <cstdlib>
#include <string_view>

#include "internal/fleetlayout/fleetlayout.h"
#include "internal/sealkey/sealkey.h"

namespace tavix::appfunction {

bool migrationFenced(const qs::core::App& app) {
  const char* paused = std::getenv("TAVIX_FUNCTIONS_PAUSED");
  if (paused && std::string_view(paused) == "1") return true;
  return fleetlayout::fenced(app.DataDir(), sealkey::hosted());
}

}  // namespace tavix::appfunction
