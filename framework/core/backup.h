#pragma once

// What other parts need to know of the backups of the data directory
// (CreateBackup and RestoreBackup are App methods): the busy key of the
// app store, the name prefixes and the generated names.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/context.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/osutils/move_dir.h"

namespace qs::core {

class App;

// Present in the app store exactly while a backup or restore runs; holds
// the name the operation was called with ("" for a create without one).
inline constexpr std::string_view kStoreKeyActiveBackup = "@activeBackup";

// What CreateBackup and RestoreBackup fail with while another backup or
// restore of this process runs.
inline constexpr Sentinel ErrBackupBusy{"try again later - another backup/restore operation has already been started"};

// The outcome of the last restore of this process that failed, kept in
// memory since the app's log may be unable to take it (a full disk): a map
// of "name" (the backup), "error" (its text) and "at" (UTC date and time).
// A restore that succeeds restarts the process.
inline constexpr std::string_view kStoreKeyLastRestoreFailure = "@lastRestoreFailure";

// The claim of the app's one backup or restore at a time, taken in one
// step and given up when it goes out of scope.
class BackupClaim {
 public:
  // None while another backup or restore of this process runs.
  [[nodiscard]] static std::optional<BackupClaim> take(App& app, std::string_view name);
  BackupClaim(BackupClaim&& o) noexcept : app_(std::exchange(o.app_, nullptr)) {}
  BackupClaim(const BackupClaim&) = delete;
  BackupClaim& operator=(const BackupClaim&) = delete;
  BackupClaim& operator=(BackupClaim&&) = delete;
  ~BackupClaim();

 private:
  explicit BackupClaim(App& app) : app_(&app) {}
  App* app_;
};

// RestoreBackup under a claim its caller took (the restore route, which
// answers a busy app before it hands the restore to a thread of its own).
[[nodiscard]] Status restoreClaimedBackup(const std::shared_ptr<App>& app, BackupClaim claim, const Context& ctx,
                                          std::string_view name);

// The top-level entries of the data directory that a restore leaves in
// place and never takes from an archive (nor counts in the room it needs):
// among them the backups, the working directory, the request log's reserve
// and the kept restore failure.
[[nodiscard]] const std::vector<std::string>& restoreExclude();

// A restore that failed, as the health answer tells it to superusers.
struct RestoreFailure {
  std::string name;   // the backup ("" when not known)
  std::string error;  // the cause
  std::string at;     // UTC date and time
};
// Keeps the failure for the health answer and prints it on standard error:
// in memory (kStoreKeyLastRestoreFailure), and with `onDisk` in the data
// directory's kRestoreFailureFile too, so that a restored start that failed
// and put the previous data back (whose log may not take it, on a full
// disk) still tells after it: the process that asked for the restore was
// replaced. The file is never archived nor replaced by a restore; a
// committed restored start removes it.
void recordRestoreFailure(App& app, std::string_view name, const Error& err, bool onDisk);
// The failure kept in memory, else the one in the data directory, if any.
[[nodiscard]] std::optional<RestoreFailure> lastRestoreFailure(App& app);
inline constexpr std::string_view kRestoreFailureFile = ".qs_restore_failure.json";

// Prefixes of generated names: a create without a name, and the
// automatic backups.
inline constexpr std::string_view kBackupNamePrefix = "qs_backup_";
inline constexpr std::string_view kAutoBackupNamePrefix = "@auto_qs_backup_";

// The prefix, the snake-cased application name cut to 50 characters, "_",
// the current UTC time as YYYYMMDDhhmmss, and ".zip":
// qs_backup_my_app_20260314081502.zip.
[[nodiscard]] std::string generateBackupName(App& app, std::string_view prefix);
// generateBackupName, with "_2", "_3", ... before ".zip" while the backups
// storage already holds the name, so a second backup made within the same
// second never replaces the first.
[[nodiscard]] Result<std::string> generateUniqueBackupName(App& app, std::string_view prefix);
// The same for a given application name and time.
[[nodiscard]] std::string backupNameAt(std::string_view prefix, std::string_view appName,
                                       std::chrono::system_clock::time_point at);

// The directory-content move of the restore swap (and of putting the
// previous content back), called with the options of osutils'
// MoveDirContent; replaceable so tests can make one move fail. Returns the
// previous function.
using MoveDirContentFunc =
    std::function<Status(std::string_view src, std::string_view dst, const osutils::MoveOptions& opts)>;
MoveDirContentFunc setBackupMoveDirContentFunc(MoveDirContentFunc fn);

// The removal of the previous content once a restore is committed;
// replaceable so tests can make it fail. Returns the previous function.
using RemoveTreeFunc = std::function<Status(const std::string& path)>;
RemoveTreeFunc setRestoreRemoveTreeFunc(RemoveTreeFunc fn);

// Test seam: called with the name of each step of a restore's swap, of
// putting the previous content back and of the start that commits a
// restore ("journal", "out data.db", "moved-out", "in data.db", "swapped",
// "attempt", "started", "committed", "holding-removed", "start-failed",
// "discarding", "discard <entry>", "putting-back", "back <entry>",
// "put-back"), right after the step is on disk. Returns the previous function.
using RestoreStepHook = std::function<void(std::string_view step)>;
RestoreStepHook setRestoreStepHook(RestoreStepHook fn);

// How a restore that leaves the data directory in neither state, or whose
// program could not be started again, ends the process: with a non-zero
// status a supervisor sees (std::_Exit after flushing the standard
// streams). Replaceable for tests; returns the previous function.
using ProcessExitFunc = std::function<void(int status)>;
ProcessExitFunc setRestoreExitFunc(ProcessExitFunc fn);

}  // namespace qs::core
