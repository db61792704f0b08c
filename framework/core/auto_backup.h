#pragma once

// Automatic backups: a job of the app's scheduler that follows the
// settings' `backups.cron`, backs the data directory up under an
// "@auto_qs_backup_" name, mails the superusers when that fails and keeps
// only the newest `backups.cronMaxKeep` automatic archives.

#include <string_view>

namespace qs::core {

class App;

inline constexpr std::string_view kAutoBackupJobId = "__qsAutoBackup__";

// Binds the handlers of OnBootstrap and OnSettingsReload that add, replace
// or remove the job after every (re)load of the settings.
void registerAutobackupHooks(App& app);

// (Re)schedules the job from the current settings: removed for an empty
// expression, else added under its id (an expression the scheduler refuses
// leaves the jobs as they were).
void loadAutoBackupJob(App& app);

// One run of the job: the backup, the alert mails on failure, then the
// clean-up of the oldest automatic archives, whatever the backup's
// outcome. Failures are logged, never returned.
void runAutoBackup(App& app);

}  // namespace qs::core
