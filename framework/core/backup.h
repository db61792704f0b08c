#pragma once

// What other parts need to know of the backups of the data directory
// (CreateBackup and RestoreBackup are App methods): the busy key of the
// app store, the name prefixes and the generated names.

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::core {

class App;

// Present in the app store exactly while a backup or restore runs; holds
// the name the operation was called with ("" for a create without one).
inline constexpr std::string_view kStoreKeyActiveBackup = "@activeBackup";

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

// The directory-content move of the restore swap; replaceable so tests can
// make one move fail. Returns the previous function.
using MoveDirContentFunc =
    std::function<Status(std::string_view src, std::string_view dst, std::span<const std::string> exclude)>;
MoveDirContentFunc setBackupMoveDirContentFunc(MoveDirContentFunc fn);

}  // namespace qs::core
