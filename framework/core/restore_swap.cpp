// The journaled swap of a restore and what a start does with a journal it
// finds (see restore_swap.h).

#include "framework/core/restore_swap.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include <boost/json.hpp>

#include "framework/core/backup.h"
#include "framework/core/base_app.h"
#include "framework/core/owned_work_dir.h"
#include "framework/tools/json/json.h"
#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/osutils/durable.h"
#include "framework/tools/osutils/move_dir.h"
#include "framework/tools/osutils/read_file.h"
#include "framework/tools/osutils/sys_error.h"

namespace qs::core {

namespace restore_detail {

namespace {

using osutils::detail::sysError;

constexpr std::string_view kHoldingPrefix = "old_qs_data_";
constexpr std::string_view kDiscardPrefix = "qs_discard_";
constexpr std::string_view kAsidePrefix = "qs_aside_";

struct PhaseName {
  SwapPhase phase;
  std::string_view name;
};
constexpr PhaseName kPhaseNames[] = {
    {SwapPhase::MovingOut, "moving-out"}, {SwapPhase::MovingIn, "moving-in"},
    {SwapPhase::Swapped, "swapped"},      {SwapPhase::Starting, "starting"},
    {SwapPhase::Committed, "committed"},  {SwapPhase::Discarding, "discarding"},
    {SwapPhase::PuttingBack, "putting-back"},
};

std::string_view phaseName(SwapPhase phase) {
  for (const auto& p : kPhaseNames) {
    if (p.phase == phase) return p.name;
  }
  return "?";
}

std::optional<SwapPhase> phaseNamed(std::string_view name) {
  for (const auto& p : kPhaseNames) {
    if (p.name == name) return p.phase;
  }
  return std::nullopt;
}

std::string inTempDir(const std::string& dataDir, std::string_view name) {
  return osutils::JoinPath(tempDirOf(dataDir), std::string(name));
}

std::string journalPathOf(const std::string& dataDir) { return inTempDir(dataDir, kJournalName); }

// The names of the discard and aside directories that go with a holding
// directory (what a journal of an earlier build, which has none, gets).
std::string companionName(std::string_view prefix, std::string_view holding) {
  if (holding.starts_with(kHoldingPrefix)) holding.remove_prefix(kHoldingPrefix.size());
  std::string out(prefix);
  out += holding;
  return out;
}

std::string encode(const SwapJournal& j) {
  json::Writer w;
  w.beginObject();
  w.key("phase");
  w.string(phaseName(j.phase));
  w.key("holding");
  w.string(j.holding);
  w.key("restored");
  w.string(j.restored);
  w.key("discard");
  w.string(j.discard);
  w.key("aside");
  w.string(j.aside);
  w.key("backup");
  w.string(j.backup);
  w.key("exclude");
  w.beginArray();
  for (const std::string& name : j.exclude) w.string(name);
  w.endArray();
  w.endObject();
  return w.take();
}

// A name of an entry directly inside the temporary-deletion directory.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

Result<SwapJournal> decode(std::string_view text) {
  QS_ASSIGN_OR_RETURN(boost::json::value doc, json::parse(text));
  const auto* obj = doc.if_object();
  if (!obj) return fail("not a JSON object");
  const auto text_of = [&](std::string_view key) -> std::string {
    const auto* v = obj->if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  SwapJournal j;
  const auto phase = phaseNamed(text_of("phase"));
  if (!phase) return fail("unknown phase \"" + text_of("phase") + "\"");
  j.phase = *phase;
  j.holding = text_of("holding");
  j.restored = text_of("restored");
  j.discard = text_of("discard");
  j.aside = text_of("aside");
  j.backup = text_of("backup");  // "" in the journals of earlier builds
  if (j.discard.empty()) j.discard = companionName(kDiscardPrefix, j.holding);
  if (j.aside.empty()) j.aside = companionName(kAsidePrefix, j.holding);
  for (const std::string* name : {&j.holding, &j.restored, &j.discard, &j.aside}) {
    if (!plainName(*name)) return fail("the directory names are missing or invalid");
  }
  if (const auto* list = obj->if_contains("exclude"); list && list->is_array()) {
    for (const auto& v : list->as_array()) {
      if (v.is_string()) j.exclude.emplace_back(v.as_string());
    }
  }
  return j;
}

// Written through a synced temporary file renamed over the journal, so the
// journal on disk is always one whole phase.
Status writeJournal(const std::string& dataDir, const SwapJournal& j) {
  const std::string path = journalPathOf(dataDir);
  const std::string next = path + ".next";
  const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::wrap("failed to write the restore journal", sysError("open", next, errno)));
  const std::string text = encode(j);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(next.c_str());
      return fail(Error::wrap("failed to write the restore journal", sysError("write", next, err)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  Status synced = osutils::SyncFile(fd, next);
  if (::close(fd) != 0 && synced) synced = fail(sysError("close", next, errno));
  if (!synced) {
    ::unlink(next.c_str());
    return fail(Error::wrap("failed to write the restore journal", synced.error()));
  }
  if (Status renamed = osutils::RenameDurably(next, path); !renamed) {
    return fail(Error::wrap("failed to write the restore journal", renamed.error()));
  }
  return ok();
}

// --- the restore lock --------------------------------------------------

// The restore locks this process holds, by data directory: an open
// descriptor of the lock file with an exclusive flock on it, which the
// kernel drops when the process ends (and, being close-on-exec, when a
// restart replaces its image).
struct HeldLock {
  int fd = -1;
  bool attempting = false;  // a start on restored content is under way
};

struct LockRegistry {
  std::mutex mu;
  std::map<std::string, HeldLock> held;  // guarded by mu
};

LockRegistry& locks() {
  static LockRegistry r;
  return r;
}

}  // namespace

Result<bool> tryLockRestore(const std::string& dataDir) {
  auto& r = locks();
  std::lock_guard lock(r.mu);
  if (r.held.contains(dataDir)) return true;
  const std::string path = inTempDir(dataDir, kLockName);
  // The holder unlinks the file when it lets go: a file opened just before
  // that and locked just after is no longer the one others open, so a lock
  // counts only while the path still names the file locked.
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) {
      // A start of another process removed the working directory between
      // its creation and this open.
      if (::mkdir(tempDirOf(dataDir).c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(sysError("mkdir", tempDirOf(dataDir), errno));
      }
      continue;
    }
    if (fd < 0) return fail(sysError("open", path, errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) {
        ::close(fd);
        return false;
      }
      // A file system without locks: nothing can tell, the start goes on.
    }
    struct stat locked {};
    struct stat named {};
    if (::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
        locked.st_ino == named.st_ino) {
      r.held[dataDir] = HeldLock{fd, false};
      return true;
    }
    ::close(fd);
  }
  return fail("the restore lock " + path + " kept being replaced while it was taken");
}

Status lockRestore(const std::string& dataDir) {
  QS_ASSIGN_OR_RETURN(const bool taken, tryLockRestore(dataDir));
  if (taken) return ok();
  return fail("another process restores a backup into the data directory " + dataDir +
              " or starts on the restored content: start again once it is done");
}

bool restoreLockHeldHere(const std::string& dataDir) {
  auto& r = locks();
  std::lock_guard lock(r.mu);
  return r.held.contains(dataDir);
}

void unlockRestore(const std::string& dataDir) {
  auto& r = locks();
  std::lock_guard lock(r.mu);
  auto it = r.held.find(dataDir);
  if (it == r.held.end()) return;
  ::unlink(inTempDir(dataDir, kLockName).c_str());
  ::close(it->second.fd);
  r.held.erase(it);
}

namespace {

void setAttempting(const std::string& dataDir, bool attempting) {
  auto& r = locks();
  std::lock_guard lock(r.mu);
  if (auto it = r.held.find(dataDir); it != r.held.end()) it->second.attempting = attempting;
}

bool attempting(const std::string& dataDir) {
  auto& r = locks();
  std::lock_guard lock(r.mu);
  auto it = r.held.find(dataDir);
  return it != r.held.end() && it->second.attempting;
}

// The journal goes last: nothing is in progress any more.
Status removeJournal(const std::string& dataDir) {
  const std::string path = journalPathOf(dataDir);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove", path, errno));
  QS_TRY(osutils::SyncDir(tempDirOf(dataDir)));
  unlockRestore(dataDir);
  return ok();
}

// What the swap leaves in place: the given entries, and always the
// temporary-deletion directory, which holds the journal and both sides.
std::vector<std::string> withTempDir(std::vector<std::string> exclude) {
  if (std::ranges::find(exclude, kTempDirName) == exclude.end()) exclude.emplace_back(kTempDirName);
  return exclude;
}

// A function a test puts in place of one step of the restore (none in
// normal operation), read under a lock at each use.
template <class Fn>
class Seam {
 public:
  Fn get() {
    std::lock_guard lock(mu_);
    return fn_;
  }
  Fn exchange(Fn fn) {
    std::lock_guard lock(mu_);
    return std::exchange(fn_, std::move(fn));
  }

 private:
  std::mutex mu_;
  Fn fn_;  // guarded by mu_
};

Seam<MoveDirContentFunc>& moveSeam() {
  static Seam<MoveDirContentFunc> seam;
  return seam;
}

// One move of the swap, each entry a step named `stepPrefix` and its name.
// Whatever stands in the way of an entry (something written into the data
// directory meanwhile) goes into the aside directory.
Status move(const std::string& dataDir, const SwapJournal& j, const std::string& src, const std::string& dst,
            std::string_view stepPrefix, const logger::Logger& log) {
  osutils::MoveOptions opts;
  opts.exclude = j.exclude;
  opts.asideDir = inTempDir(dataDir, j.aside);
  opts.afterEach = [&](std::string_view name) {
    std::string step(stepPrefix);
    step += ' ';
    step += name;
    restoreStep(step);
  };
  opts.onAside = [&](std::string_view name, const std::string& to) {
    log.Warn("[RestoreBackup] Set aside an entry found in the way of the restore's swap",
             {{"entry", osutils::JoinPath(dst, std::string(name))}, {"now", to}});
  };
  if (const MoveDirContentFunc fn = moveSeam().get()) return fn(src, dst, opts);
  return osutils::MoveDirContent(src, dst, opts);
}

Seam<RemoveTreeFunc>& removeSeam() {
  static Seam<RemoveTreeFunc> seam;
  return seam;
}

// The removal of the holding directory once a restore is committed.
Status removeHolding(const std::string& holding) {
  if (const RemoveTreeFunc fn = removeSeam().get()) return fn(holding);
  std::error_code ec;
  std::filesystem::remove_all(holding, ec);
  if (ec) return fail("failed to remove the previous content in " + holding + ": " + ec.message());
  return ok();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::atomic<ProcessRestore> processState{ProcessRestore::None};

Seam<RestoreStepHook>& stepSeam() {
  static Seam<RestoreStepHook> seam;
  return seam;
}

#ifdef QS_TEST_SEAMS
// The end-to-end tests' seams: the names of the steps reached, appended
// to a file, and a kill at one of them.
void environmentSeams(std::string_view step) {
  if (const char* file = std::getenv("QS_TEST_RESTORE_STEPS"); file && *file) {
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string line(step);
      line += '\n';
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  if (const char* at = std::getenv("QS_TEST_RESTORE_KILL_AT"); at && step == at) ::raise(SIGKILL);
  // A hold at one step until a file appears (for two minutes at most), so
  // that another process can run while the restore stands there.
  const char* holdAt = std::getenv("QS_TEST_RESTORE_HOLD_AT");
  const char* release = std::getenv("QS_TEST_RESTORE_RELEASE");
  if (holdAt && release && *release && step == holdAt) {
    for (int i = 0; i < 1200 && ::access(release, F_OK) != 0; ++i) ::usleep(100 * 1000);
  }
}
#endif

}  // namespace

std::string tempDirOf(const std::string& dataDir) { return osutils::JoinPath(dataDir, std::string(kTempDirName)); }

Result<std::optional<SwapJournal>> readJournal(const std::string& dataDir) {
  const std::string path = journalPathOf(dataDir);
  auto text = osutils::ReadFileIfExists(path);
  if (!text) return fail(Error::wrap("failed to read the restore journal " + path, text.error()));
  if (!*text) return std::optional<SwapJournal>();
  auto journal = decode(**text);
  if (!journal) return fail(Error::wrap("failed to read the restore journal " + path, journal.error()));
  return std::optional<SwapJournal>(std::move(*journal));
}

void setProcessRestore(ProcessRestore state) { processState.store(state); }
ProcessRestore processRestore() { return processState.load(); }

void restoreStep(std::string_view step) {
  if (const RestoreStepHook fn = stepSeam().get()) fn(step);
#ifdef QS_TEST_SEAMS
  environmentSeams(step);
#endif
}

Status putPreviousBack(const std::string& dataDir, SwapJournal j, const logger::Logger& log) {
  const std::string holding = inTempDir(dataDir, j.holding);
  const std::string discard = inTempDir(dataDir, j.discard);
  j.exclude = withTempDir(std::move(j.exclude));
  setAttempting(dataDir, false);
  if (j.phase == SwapPhase::Swapped || j.phase == SwapPhase::Starting) {
    // From here on no start may take the data directory for restored
    // content: part of it is leaving.
    j.phase = SwapPhase::Discarding;
    QS_TRY(writeJournal(dataDir, j));
    restoreStep("discarding");
  }
  if (j.phase == SwapPhase::MovingIn || j.phase == SwapPhase::Discarding) {
    // All of the previous content is in the holding directory: what the
    // data directory holds besides the excluded entries is restored
    // content (or what a failed start made of it). It goes into a
    // directory of its own, never one that may still hold entries of the
    // same names.
    if (Status moved = move(dataDir, j, dataDir, discard, "discard", log); !moved) {
      return fail(Error::wrap("failed to revert the extracted dir change", moved.error()));
    }
    j.phase = SwapPhase::PuttingBack;
    QS_TRY(writeJournal(dataDir, j));
    restoreStep("putting-back");
  }
  if (exists(holding)) {
    if (Status moved = move(dataDir, j, holding, dataDir, "back", log); !moved) {
      return fail(Error::wrap("failed to revert old qs_data dir change", moved.error()));
    }
  }
  QS_TRY(removeJournal(dataDir));
  ::rmdir(holding.c_str());
  removeTree(discard);
  ::rmdir(inTempDir(dataDir, j.aside).c_str());  // what was set aside stays until the next start
  restoreStep("put-back");
  return ok();
}

Result<CheckedFile> checkedFileAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
  return CheckedFile{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<int64_t>(st.st_size)};
}

Status swapIn(const std::string& dataDir, const std::string& extractDir, const std::string& holdingDir,
              const CheckedFile& checkedDB, std::vector<std::string> exclude, const logger::Logger& log,
              std::string_view backupName) {
  SwapJournal j;
  j.phase = SwapPhase::MovingOut;
  j.backup = std::string(backupName);
  j.holding = osutils::BaseName(holdingDir);
  j.restored = osutils::BaseName(extractDir);
  j.discard = companionName(kDiscardPrefix, j.holding);
  j.aside = companionName(kAsidePrefix, j.holding);
  j.exclude = withTempDir(std::move(exclude));
  QS_TRY(lockRestore(dataDir));
  // Only the very database that was checked is moved in: a tree that lost
  // it since (or got another one) would start as a brand-new app and
  // commit over the previous content.
  const std::string dbPath = osutils::JoinPath(extractDir, "data.db");
  auto now = checkedFileAt(dbPath);
  if (!now || *now != checkedDB) {
    unlockRestore(dataDir);
    return fail(Error::wrap("data.db file is missing or invalid",
                            now ? Error(dbPath + " is not the database that was checked") : now.error()));
  }
  // The temporary-deletion directory may be new: its entry must last too.
  if (Status synced = osutils::SyncDir(dataDir); !synced) {
    unlockRestore(dataDir);
    return synced;
  }
  if (Status written = writeJournal(dataDir, j); !written) {
    (void)removeJournal(dataDir);  // nothing has moved
    unlockRestore(dataDir);
    return written;
  }
  restoreStep("journal");

  const auto undo = [&](Error err) -> Status {
    if (Status back = putPreviousBack(dataDir, j, log); !back) {
      return fail(*Error::join({err, back.error(), Error(ErrRestoreUndoFailed)}));
    }
    return fail(std::move(err));
  };

  if (Status moved = move(dataDir, j, dataDir, holdingDir, "out", log); !moved) {
    return undo(Error::wrap("failed to move the current qs_data content to a temp location", moved.error()));
  }
  j.phase = SwapPhase::MovingIn;
  if (Status written = writeJournal(dataDir, j); !written) {
    j.phase = SwapPhase::MovingOut;  // what the journal on disk still says
    return undo(written.error());
  }
  restoreStep("moved-out");

  if (Status moved = move(dataDir, j, extractDir, dataDir, "in", log); !moved) {
    return undo(Error::wrap("failed to move the extracted archive content to qs_data", moved.error()));
  }
  j.phase = SwapPhase::Swapped;
  if (Status written = writeJournal(dataDir, j); !written) {
    j.phase = SwapPhase::MovingIn;
    return undo(written.error());
  }
  restoreStep("swapped");
  return ok();
}

namespace {

// The previous content and every working directory of the restore go,
// then the journal; a failure leaves the journal at "committed" for the
// next start to finish.
Status removeCommitted(const std::string& dataDir, const SwapJournal& j) {
  QS_TRY(removeHolding(inTempDir(dataDir, j.holding)));
  for (const std::string* name : {&j.restored, &j.discard, &j.aside}) removeTree(inTempDir(dataDir, *name));
  QS_TRY(osutils::SyncDir(tempDirOf(dataDir)));
  restoreStep("holding-removed");
  return removeJournal(dataDir);
}

// The start on restored content begins: from here on, a start that finds
// this phase and no process holding the lock knows that this one never
// ended.
Status beginAttempt(const std::string& dataDir, SwapJournal j) {
  j.phase = SwapPhase::Starting;
  QS_TRY(writeJournal(dataDir, j));
  setAttempting(dataDir, true);
  restoreStep("attempt");
  return ok();
}

}  // namespace

}  // namespace restore_detail

RestoreStepHook setRestoreStepHook(RestoreStepHook fn) { return restore_detail::stepSeam().exchange(std::move(fn)); }

MoveDirContentFunc setBackupMoveDirContentFunc(MoveDirContentFunc fn) {
  return restore_detail::moveSeam().exchange(std::move(fn));
}

RemoveTreeFunc setRestoreRemoveTreeFunc(RemoveTreeFunc fn) {
  return restore_detail::removeSeam().exchange(std::move(fn));
}

namespace {

using namespace restore_detail;

bool nonEmptyDir(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return false;
  return !std::filesystem::is_empty(path, ec) && !ec;
}

// The holding directories in the temporary-deletion directory that hold
// something: without a journal, only a crash inside the swap of an
// earlier build leaves one, and it may hold the only copy of the previous
// data.
std::vector<std::string> abandonedHoldings(const std::string& dataDir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tempDirOf(dataDir), ec)) {
    if (e.path().filename().string().starts_with(kHoldingPrefix) && nonEmptyDir(e.path())) {
      out.push_back(e.path().string());
    }
  }
  std::ranges::sort(out);
  return out;
}

}  // namespace

Result<bool> recoverInterruptedRestore(BaseApp& app) {
  const std::string& dataDir = app.DataDir();
  QS_ASSIGN_OR_RETURN(std::optional<SwapJournal> journal, readJournal(dataDir));
  if (!journal) {
    if (!exists(osutils::JoinPath(dataDir, "data.db"))) {
      for (const std::string& holding : abandonedHoldings(dataDir)) {
        if (!exists(osutils::JoinPath(holding, "data.db"))) continue;
        return fail("the data directory " + dataDir + " has no data.db while " + holding +
                    " holds the data an interrupted restore moved aside: move its entries back into the data "
                    "directory (or remove it to start a new app)");
      }
    }
    return false;
  }
  QS_TRY(lockRestore(dataDir));
  // Read again under the lock: the process that held it may just have
  // finished.
  QS_ASSIGN_OR_RETURN(journal, readJournal(dataDir));
  if (!journal) {
    unlockRestore(dataDir);
    return false;
  }
  // Nothing may hold the databases open while their files move.
  (void)app.ResetBootstrapState();
  const logger::Logger log = app.Logger();
  bool startNeverEnded = false;
  switch (journal->phase) {
    case SwapPhase::Swapped:
      if (!exists(osutils::JoinPath(dataDir, "data.db"))) {
        // Started on, this would be a brand-new app committed over the
        // previous content.
        log.Error("[RestoreBackup] The restored content has no data.db: the previous data is put back",
                  {{"dir", dataDir}});
        break;
      }
      if (processRestore() != ProcessRestore::AwaitingExec) {
        QS_TRY(beginAttempt(dataDir, *journal));
        return true;
      }
      // The restart of the very process that swapped could not replace
      // the program: it goes on with the previous content.
      setProcessRestore(ProcessRestore::ExecFailed);
      break;
    case SwapPhase::Starting:
      // This very process began it and bootstraps again: it goes on.
      if (attempting(dataDir)) return true;
      log.Error(
          "[RestoreBackup] A start on the restored backup never ended (the process crashed or was killed): the "
          "previous data is put back",
          {{"dir", dataDir}});
      startNeverEnded = true;
      break;
    case SwapPhase::Committed:
      if (Status removed = removeCommitted(dataDir, *journal); !removed) {
        // The restored content is the app's now; the next start tries the
        // removal again.
        log.Warn("[RestoreBackup] Failed to remove the previous data directory content",
                 {{"error", removed.error()}});
      }
      return false;
    case SwapPhase::MovingOut:
    case SwapPhase::MovingIn:
    case SwapPhase::Discarding:
    case SwapPhase::PuttingBack:
      break;
  }
  if (Status back = putPreviousBack(dataDir, *journal, log); !back) {
    return fail(Error::wrap("an interrupted restore could not be undone", back.error()));
  }
  // Kept once the previous content is back, beside it.
  if (startNeverEnded) {
    recordRestoreFailure(app, journal->backup,
                         Error("a start on the restored backup never ended (the process crashed or was killed): the "
                               "previous data is put back"),
                         true);
  }
  log.Warn("[RestoreBackup] An interrupted restore was undone: the data directory holds its previous content",
           {{"dir", dataDir}, {"phase", std::string(phaseName(journal->phase))}});
  return false;
}

bool RestoredStartPending(const App& app) { return attempting(app.DataDir()); }

Status CommitRestoredStart(App& app) {
  const std::string& dataDir = app.DataDir();
  if (!attempting(dataDir)) return ok();
  QS_ASSIGN_OR_RETURN(std::optional<SwapJournal> journal, readJournal(dataDir));
  if (!journal) {
    unlockRestore(dataDir);
    return ok();
  }
  restoreStep("started");
  journal->phase = SwapPhase::Committed;
  if (Status recorded = writeJournal(dataDir, *journal); !recorded) {
    // Serving the restored content with the journal still at "starting"
    // would let a later start take it for an attempt that never ended and
    // put the previous content back over what was served meanwhile.
    return fail(Error::wrap("the restored backup's start could not be recorded", recorded.error()));
  }
  setAttempting(dataDir, false);
  restoreStep("committed");
  // A restore that succeeded replaces what an earlier one kept of its
  // failure.
  ::unlink(osutils::JoinPath(dataDir, std::string(kRestoreFailureFile)).c_str());
  if (Status removed = removeCommitted(dataDir, *journal); !removed) {
    app.Logger().Warn("[RestoreBackup] Failed to remove the previous data directory content",
                      {{"error", removed.error()}});
  }
  return ok();
}

Status RevertRestoredStart(App& app, const Error& why) {
  const std::string& dataDir = app.DataDir();
  if (!attempting(dataDir)) return fail(why);
  restoreStep("start-failed");
  (void)app.ResetBootstrapState();
  const logger::Logger log = app.Logger();
  auto journal = readJournal(dataDir);
  Status back = ok();
  if (!journal) {
    back = fail(journal.error());
  } else if (!*journal) {
    unlockRestore(dataDir);
  } else {
    // A commit whose journal write failed may still have left "committed"
    // on disk: the restored content is in place all the same.
    if ((*journal)->phase == SwapPhase::Committed) (*journal)->phase = SwapPhase::Starting;
    back = putPreviousBack(dataDir, **journal, log);
  }
  const std::string backupName = journal && *journal ? (*journal)->backup : std::string();
  if (!back) {
    Error failed = *Error::join({Error::wrap("the restored backup failed to start", why),
                                 Error::wrap("and the previous content could not be put back", back.error()),
                                 Error(ErrRestoreUndoFailed)});
    recordRestoreFailure(app, backupName, failed, true);
    return fail(std::move(failed));
  }
  log.Error("[RestoreBackup] The restored backup failed to start: the previous data is back in place",
            {{"error", why}});
  // The log may not take it (a full disk): the console and the health
  // answer of the start on the previous data tell too.
  const Error failed = Error::wrap("the restored backup failed to start (the previous data is back in place)", why);
  recordRestoreFailure(app, backupName, failed, true);
  return app.Bootstrap();
}

void DeferRestoredStart(App& app) {
  const std::string& dataDir = app.DataDir();
  if (!attempting(dataDir)) return;
  setAttempting(dataDir, false);
  if (auto journal = readJournal(dataDir); journal && *journal) {
    (*journal)->phase = SwapPhase::Swapped;
    // When this fails the next start finds "starting" and puts the
    // previous content back: nothing was served from the restored one.
    (void)writeJournal(dataDir, **journal);
  }
  unlockRestore(dataDir);
}

Status removeTempDir(BaseApp& app) {
  const std::string& dataDir = app.DataDir();
  QS_ASSIGN_OR_RETURN(std::optional<SwapJournal> journal, readJournal(dataDir));
  if (journal) return ok();  // the restore's start decides what goes
  const std::string tempDir = tempDirOf(dataDir);
  if (!exists(tempDir)) return ok();
  // A restore extracts and checks its archive in here before its swap,
  // holding the restore lock from the extraction on: what a live lock
  // holds stays. Taken for the removal itself, so that no restore begins
  // in the middle of it.
  if (restoreLockHeldHere(dataDir)) return ok();
  auto locked = tryLockRestore(dataDir);
  if (locked && !*locked) {
    app.Logger().Info("Left the temporary-deletion directory in place: another process restores a backup into the "
                      "data directory",
                      {{"dir", tempDir}});
    return ok();
  }
  const std::vector<std::string> kept = abandonedHoldings(dataDir);
  for (const std::string& holding : kept) {
    app.Logger().Warn(
        "[RestoreBackup] Kept a directory that an interrupted restore of an earlier version left: it may hold the "
        "previous data; move its entries back into the data directory, or remove it",
        {{"dir", holding}});
  }
  const std::string lockPath = inTempDir(dataDir, kLockName);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tempDir, ec)) {
    const std::string entry = e.path().string();
    if (entry == lockPath || std::ranges::find(kept, entry) != kept.end()) continue;
    // A backup's or an upload's working directory stays while its owner
    // lives.
    if (const std::string name = e.path().filename().string(); isOwnedWorkEntry(name)) {
      removeOwnedWorkEntryIfAbandoned(tempDir, name);
      continue;
    }
    removeTree(entry);
  }
  if (locked) unlockRestore(dataDir);  // removes the lock file
  if (kept.empty()) ::rmdir(tempDir.c_str());
  return ok();
}

}  // namespace qs::core
