/*
 * Answers whether writes are fenced from the directory's place and the hosted state.
 */
#include "internal/appcron/fence.h"

#include "internal/fleetlayout/fleetlayout.h"
#include "internal/sealkey/sealkey.h"

namespace tavix::appcron {

bool migrationFenced(const std::string& dataDir) { return fleetlayout::fenced(dataDir, sealkey::hosted()); }

}  // namespace tavix::appcron
