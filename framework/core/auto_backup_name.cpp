/*
 * Finds a backup name the storage does not hold yet, probing the generated name first and then
 * numbered variants; a failed probe ends the search with its error.
 */
#include <string>

#include "framework/core/app.h"
#include "framework/core/backup.h"
#include "framework/tools/filesystem/system.h"

namespace qs::core {

namespace auto_backup_detail {
constexpr int kMaxNameAttempts = 1000;
}

Result<std::string> generateUniqueBackupName(App& app, std::string_view prefix) {
  const std::string base = generateBackupName(app, prefix);
  QS_ASSIGN_OR_RETURN(filesystem::SystemPtr storage, app.NewBackupsFilesystem());
  struct CloseAtEnd {
    filesystem::System& fs;
    ~CloseAtEnd() { (void)fs.Close(); }
  } closeAtEnd{*storage};
  const std::string stem = base.substr(0, base.size() - 4);  // without ".zip"
  // Counting starts at 1 for the plain name, so the second candidate reads
  // qs_backup_my_app_20260314081502_2.zip.
  for (int i = 1; i <= auto_backup_detail::kMaxNameAttempts; ++i) {
    std::string name = i == 1 ? base : stem + "_" + std::to_string(i) + ".zip";
    QS_ASSIGN_OR_RETURN(const bool taken, storage->Exists(name));
    if (!taken) return name;
  }
  return fail("no free backup name for " + base);
}

}  // namespace qs::core
