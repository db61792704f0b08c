#pragma once

// Where the app stands in the fleet: whether its work is held back by a
// maintenance marker, and its id in webhook chains between apps.

#include <string>

#include "framework/core/app.h"

namespace tavix::appwebhook {

// True while the app's background and webhook work must be held back: a
// hosted process outside the fleet layout, or a maintenance marker of the
// app (tested at every call, never cached).
[[nodiscard]] bool migrationFenced(const qs::core::App& app);
[[nodiscard]] bool migrationFencedAt(const std::string& dataDir, bool hosted);

// The app's id as the fleet layout names it, or "".
[[nodiscard]] std::string runtimeAppID(const qs::core::App& app);
[[nodiscard]] std::string runtimeAppIDAt(const std::string& dataDir);

}  // namespace tavix::appwebhook
