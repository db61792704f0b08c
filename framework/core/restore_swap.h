#pragma once

// The swap of a restore, made safe against a crash at any point.
//
// Before the first move a journal is written and synced into the
// temporary-deletion directory: it names the directory that receives the
// previous content (the holding directory), the directory the archive was
// extracted to, the entries the swap leaves in place, and the phase. Each
// phase is synced before the next begins, and every directory whose entries
// moved is synced too. A start that finds a journal acts on it before
// anything else touches the data directory:
//
//   moving-out, moving-in, discarding,
//   putting-back                          the previous content is put back;
//   swapped                               the restored content is started;
//                                         when that start fails, the
//                                         previous content is put back and
//                                         started instead;
//   committed                             the holding directory is removed.
//
// So the previous content is removed only once a start on the restored one
// has succeeded, and the temporary-deletion directory is never emptied
// while a journal is there.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::core {

class BaseApp;

namespace restore_detail {

inline constexpr std::string_view kTempDirName = ".qs_temp_to_delete";
inline constexpr std::string_view kJournalName = "qs_restore_journal.json";

// Discarding: the restored content is on its way out of the data
// directory again (a start on it failed), PuttingBack: the previous
// content on its way back in.
enum class SwapPhase { MovingOut, MovingIn, Swapped, Committed, Discarding, PuttingBack };

struct SwapJournal {
  SwapPhase phase = SwapPhase::MovingOut;
  std::string holding;   // name inside the temporary-deletion directory
  std::string restored;  // the same for the extraction directory
  std::vector<std::string> exclude;  // top-level entries the swap leaves alone
};

// dataDir/.qs_temp_to_delete
[[nodiscard]] std::string tempDirOf(const std::string& dataDir);

// The journal of the data directory, if one is there: "failed to read the
// restore journal <path>: <cause>" when it cannot be read or parsed.
[[nodiscard]] Result<std::optional<SwapJournal>> readJournal(const std::string& dataDir);

// Moves the content of the data directory into the holding directory and
// the extracted content into the data directory, journaled as above (both
// directories are inside the temporary-deletion directory, which always
// stays in place). On a failure the previous content is put back and the
// move's error returned; when putting it back fails too, the error also
// matches ErrRestoreUndoFailed and the journal stays for the next start.
// The moves go through the backup's move seam (setBackupMoveDirContentFunc).
[[nodiscard]] Status swapIn(const std::string& dataDir, const std::string& extractDir, const std::string& holdingDir,
                            std::vector<std::string> exclude);

// Puts the previous content back from whatever phase the journal records,
// then removes the journal; an interrupted call can be repeated.
[[nodiscard]] Status putPreviousBack(const std::string& dataDir, SwapJournal journal);

// What is left once a start on the restored content succeeded: the
// holding directory and the journal are removed (the phase "committed"
// written first, so a crash in between finishes the removal).
[[nodiscard]] Status commitRestore(const std::string& dataDir, SwapJournal journal);

inline constexpr Sentinel ErrRestoreUndoFailed{"the data directory holds neither the previous nor the restored content"};

// The restore of this very process image: set before the restart, so that
// a bootstrap run in this process after a failed exec puts the previous
// content back instead of starting the restored one.
enum class ProcessRestore { None, AwaitingExec, ExecFailed };
void setProcessRestore(ProcessRestore state);
[[nodiscard]] ProcessRestore processRestore();

// Called at each named step of a swap, of putting back and of the commit:
// the hook of setRestoreStepHook, and in test builds the environment seams
// (QS_TEST_RESTORE_STEPS names a file each step name is appended to,
// QS_TEST_RESTORE_KILL_AT a step at which the process kills itself with
// SIGKILL). Does nothing in normal operation.
void restoreStep(std::string_view step);

}  // namespace restore_detail

// The start's side: called by Bootstrap before anything else. Acts on an
// interrupted restore as the header says; returns true when the restored
// content awaits a successful start (finishRestoreStart then decides).
[[nodiscard]] Result<bool> recoverInterruptedRestore(BaseApp& app);

// After the bootstrap chain ran on restored content: commits on success;
// on failure logs why, puts the previous content back and runs `bootstrap`
// again on it, returning that result.
[[nodiscard]] Status finishRestoreStart(BaseApp& app, Status started, const std::function<Status()>& bootstrap);

// The bootstrap's last step: removes the temporary-deletion directory,
// unless a restore journal is there, and refuses to remove a holding
// directory while the data directory lacks data.db (what a crash in a swap
// of an earlier build leaves).
[[nodiscard]] Status removeTempDir(BaseApp& app);

}  // namespace qs::core
