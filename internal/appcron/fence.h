#pragma once

// The maintenance write fence: while the fleet has put a maintenance marker
// on the app (or a hosted process runs outside the fleet layout), no
// automation writes anything.

#include <string>

namespace tavix::appcron {

// The data directory <root>/apps/<app>/qs_data is fenced while the marker
// <root>/caddy/maint/<app>.maint exists or cannot be looked up; any other
// directory is fenced exactly when TAVIX_CLOUD is "1". Evaluated afresh at
// every call.
[[nodiscard]] bool migrationFenced(const std::string& dataDir);

}  // namespace tavix::appcron
