#pragma once

// The background-work fence: holds the app's cron (and every scheduled job)
// back while the process runs in backup-only mode or while the fleet has put
// a maintenance marker on the app, and releases it once the marker is gone.

#include <string>

#include "framework/core/app.h"

namespace tavix::backend {

// Replaces the cron start on serve and binds the settings-reload and
// terminate handlers of the fence.
void registerQuillStackBackgroundFence(qs::core::App& app);

// TAVIX_BACKUP_ONLY is exactly "1" (read at every call).
[[nodiscard]] bool backupOnlyMode();

// Backup-only mode, or the maintenance marker of the app's data directory.
[[nodiscard]] bool quillStackBackgroundWorkDisabled(const qs::core::App& app);

// Whether the data directory <root>/apps/<app>/qs_data has its marker
// <root>/caddy/maint/<app>.maint (any kind of file). Other layouts are never
// fenced; a marker that cannot be looked up counts as present.
[[nodiscard]] bool maintenanceFenceForDataDir(const std::string& dataDir);

// Stops the app's cron while background work is disabled.
void suppressQuillStackBackgroundWork(qs::core::App& app);

}  // namespace tavix::backend
