#pragma once

// The swap of a restore, made safe against a crash at any point.
//
// Before the first move a journal is written and synced into the
// temporary-deletion directory: it names the directory that receives the
// previous content (the holding directory), the directory the archive was
// extracted to, the directory the restored content goes to when it is
// taken out again (the discard directory), the directory for entries found
// in the way of a move (the aside directory), the entries the swap leaves
// in place, and the phase. Each phase is synced before the next begins,
// and every directory whose entries moved is synced too. A start that
// finds a journal acts on it before anything else touches the data
// directory:
//
//   moving-out, moving-in, discarding,
//   putting-back                          the previous content is put back;
//   swapped                               the restored content is started:
//                                         the phase becomes "starting";
//   starting                              a start on the restored content
//                                         began and never ended (the
//                                         process crashed or was killed):
//                                         the previous content is put back;
//   committed                             the holding directory is removed.
//
// A start on restored content ends with CommitRestoredStart once the one
// who runs it knows it succeeded (the server once it listens, after its
// migrations and serve hooks; another command once it ended well), or with
// RevertRestoredStart when it failed: the previous content is put back and
// started instead. So the previous content is removed only once a start on
// the restored one has succeeded, and the temporary-deletion directory is
// never emptied while a journal is there.
//
// The process that restores, from before its extraction on, and then the
// one that starts on the restored content, hold a lock of the data
// directory; another process that finds the journal meanwhile refuses to
// start instead of taking it for what a crash left, and one that finds no
// journal leaves the temporary-deletion directory as it is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/logger/logger.h"

namespace qs::core {

class App;
class BaseApp;

namespace restore_detail {

inline constexpr std::string_view kTempDirName = ".qs_temp_to_delete";
inline constexpr std::string_view kJournalName = "qs_restore_journal.json";
inline constexpr std::string_view kLockName = "qs_restore.lock";

// Discarding: the restored content is on its way out of the data
// directory again (a start on it failed), PuttingBack: the previous
// content on its way back in.
enum class SwapPhase { MovingOut, MovingIn, Swapped, Starting, Committed, Discarding, PuttingBack };

struct SwapJournal {
  SwapPhase phase = SwapPhase::MovingOut;
  // Names inside the temporary-deletion directory.
  std::string holding;
  std::string restored;
  std::string discard;
  std::string aside;
  std::vector<std::string> exclude;  // top-level entries the swap leaves alone
  std::string backup;                // the name of the restored backup
};

// dataDir/.qs_temp_to_delete
[[nodiscard]] std::string tempDirOf(const std::string& dataDir);

// The journal of the data directory, if one is there: "failed to read the
// restore journal <path>: <cause>" when it cannot be read or parsed.
[[nodiscard]] Result<std::optional<SwapJournal>> readJournal(const std::string& dataDir);

// The restore lock of the data directory for this process (taking it
// again is a no-op): held by a restore from before its extraction until
// the start on the restored content is committed or the previous content
// is back, and by a start's removal of the temporary-deletion directory
// while it runs. tryLockRestore answers false while another process holds
// it; lockRestore fails then, with a text that says so.
[[nodiscard]] Result<bool> tryLockRestore(const std::string& dataDir);
[[nodiscard]] Status lockRestore(const std::string& dataDir);
[[nodiscard]] bool restoreLockHeldHere(const std::string& dataDir);
void unlockRestore(const std::string& dataDir);

// Which file a check of the extracted archive saw.
struct CheckedFile {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  friend bool operator==(const CheckedFile&, const CheckedFile&) = default;
};
// The identity of the regular file at `path`; an error when it is missing
// or not a regular file.
[[nodiscard]] Result<CheckedFile> checkedFileAt(const std::string& path);

// Moves the content of the data directory into the holding directory and
// the extracted content into the data directory, journaled as above (all
// of the working directories are inside the temporary-deletion directory,
// which always stays in place). An entry found in the way of a move is
// set aside (and logged). On a failure the previous content is put back
// and the move's error returned; when putting it back fails too, the error
// also matches ErrRestoreUndoFailed and the journal stays for the next
// start. Fails without touching anything while another process holds the
// data directory's restore lock, or when the extracted data.db is not the
// file `checkedDB` names. The moves go through the backup's move
// seam (setBackupMoveDirContentFunc).
[[nodiscard]] Status swapIn(const std::string& dataDir, const std::string& extractDir, const std::string& holdingDir,
                            const CheckedFile& checkedDB, std::vector<std::string> exclude,
                            const logger::Logger& log, std::string_view backupName = {});

// Puts the previous content back from whatever phase the journal records,
// then removes the journal and the discarded content; an interrupted call
// can be repeated.
[[nodiscard]] Status putPreviousBack(const std::string& dataDir, SwapJournal journal, const logger::Logger& log);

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
// SIGKILL, QS_TEST_RESTORE_HOLD_AT a step at which it waits until the
// file QS_TEST_RESTORE_RELEASE exists). Does nothing in normal operation.
void restoreStep(std::string_view step);

}  // namespace restore_detail

// The start's side: called by Bootstrap before anything else. Acts on an
// interrupted restore as the header says; returns true when this start is
// one on restored content (the phase is then "starting"). Fails while
// another process holds the restore lock of the data directory.
[[nodiscard]] Result<bool> recoverInterruptedRestore(BaseApp& app);

// Whether this process runs a start on restored content of the app's data
// directory that is neither committed nor reverted yet.
[[nodiscard]] bool RestoredStartPending(const App& app);

// The start on restored content succeeded: the phase "committed" is
// recorded, then the previous content removed (a failure to remove it is
// logged: the next start removes it). Does nothing when no such start is
// pending. When the commit cannot be recorded, the error comes back with
// the start still pending: it counts as failed and the caller reverts it
// (RevertRestoredStart) instead of serving, so that no later start can
// take what it served for an unfinished attempt.
[[nodiscard]] Status CommitRestoredStart(App& app);

// The start on restored content failed with `why`: logs it, puts the
// previous content back and bootstraps the app on it, returning that
// result. When putting back fails, the error matches
// restore_detail::ErrRestoreUndoFailed and the journal stays: the process
// must not go on. Returns `why` when no such start is pending.
[[nodiscard]] Status RevertRestoredStart(App& app, const Error& why);

// The start on restored content was stopped before it could tell (a stop
// signal during the server's start-up): the phase goes back to "swapped",
// so the next start tries again.
void DeferRestoredStart(App& app);

// The bootstrap's last step: removes the temporary-deletion directory,
// unless a restore journal is there. A holding directory that is not empty
// stays (with a warning naming it): only a crash in a swap of an earlier
// build leaves one without a journal, and it may hold the only copy of the
// previous data.
[[nodiscard]] Status removeTempDir(BaseApp& app);

}  // namespace qs::core
