// The journaled swap of a restore and what a start does with a journal it
// finds (see restore_swap.h).

#include "framework/core/restore_swap.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <span>
#include <utility>

#include <boost/json.hpp>

#include "framework/core/backup.h"
#include "framework/core/base_app.h"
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

struct PhaseName {
  SwapPhase phase;
  std::string_view name;
};
constexpr PhaseName kPhaseNames[] = {
    {SwapPhase::MovingOut, "moving-out"}, {SwapPhase::MovingIn, "moving-in"},       {SwapPhase::Swapped, "swapped"},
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

std::string journalPathOf(const std::string& dataDir) {
  return osutils::JoinPath(tempDirOf(dataDir), std::string(kJournalName));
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
  if (!plainName(j.holding) || !plainName(j.restored)) return fail("the directory names are missing or invalid");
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
  if (fd < 0) return fail(sysError("open", next, errno));
  const std::string text = encode(j);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(next.c_str());
      return fail(sysError("write", next, err));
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

Status removeJournal(const std::string& dataDir) {
  const std::string path = journalPathOf(dataDir);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove", path, errno));
  return osutils::SyncDir(tempDirOf(dataDir));
}

// What the swap leaves in place: the given entries, and always the
// temporary-deletion directory, which holds the journal and both sides.
std::vector<std::string> withTempDir(std::vector<std::string> exclude) {
  if (std::ranges::find(exclude, kTempDirName) == exclude.end()) exclude.emplace_back(kTempDirName);
  return exclude;
}

struct MoveSeam {
  std::mutex mu;
  MoveDirContentFunc fn;
};

MoveSeam& moveSeam() {
  static MoveSeam seam;
  return seam;
}

// One move of the swap, each entry a step named `stepPrefix` and its name.
Status move(const std::string& src, const std::string& dst, std::span<const std::string> exclude,
            std::string_view stepPrefix) {
  MoveDirContentFunc fn;
  {
    auto& seam = moveSeam();
    std::lock_guard lock(seam.mu);
    fn = seam.fn;
  }
  if (fn) return fn(src, dst, exclude);
  return osutils::MoveDirContent(src, dst, exclude, [&](std::string_view name) {
    std::string step(stepPrefix);
    step += ' ';
    step += name;
    restoreStep(step);
  });
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::atomic<ProcessRestore> processState{ProcessRestore::None};

struct StepSeam {
  std::mutex mu;
  RestoreStepHook fn;
};

StepSeam& stepSeam() {
  static StepSeam seam;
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
  RestoreStepHook fn;
  {
    auto& seam = stepSeam();
    std::lock_guard lock(seam.mu);
    fn = seam.fn;
  }
  if (fn) fn(step);
#ifdef QS_TEST_SEAMS
  environmentSeams(step);
#endif
}

Status putPreviousBack(const std::string& dataDir, SwapJournal j) {
  const std::string tempDir = tempDirOf(dataDir);
  const std::string holding = osutils::JoinPath(tempDir, j.holding);
  const std::string restored = osutils::JoinPath(tempDir, j.restored);
  const std::vector<std::string> exclude = withTempDir(j.exclude);
  if (j.phase == SwapPhase::Swapped) {
    // From here on no start may take the data directory for restored
    // content: part of it is leaving.
    j.phase = SwapPhase::Discarding;
    QS_TRY(writeJournal(dataDir, j));
    restoreStep("discarding");
  }
  if (j.phase == SwapPhase::MovingIn || j.phase == SwapPhase::Discarding) {
    // All of the previous content is in the holding directory: what the
    // data directory holds besides the excluded entries is restored
    // content (or what a failed start made of it).
    if (Status moved = move(dataDir, restored, exclude, "discard"); !moved) {
      return fail(Error::wrap("failed to revert the extracted dir change", moved.error()));
    }
    j.phase = SwapPhase::PuttingBack;
    QS_TRY(writeJournal(dataDir, j));
    restoreStep("putting-back");
  }
  if (exists(holding)) {
    if (Status moved = move(holding, dataDir, exclude, "back"); !moved) {
      return fail(Error::wrap("failed to revert old qs_data dir change", moved.error()));
    }
  }
  QS_TRY(removeJournal(dataDir));
  ::rmdir(holding.c_str());
  restoreStep("put-back");
  return ok();
}

Status swapIn(const std::string& dataDir, const std::string& extractDir, const std::string& holdingDir,
              std::vector<std::string> exclude) {
  SwapJournal j;
  j.phase = SwapPhase::MovingOut;
  j.holding = osutils::BaseName(holdingDir);
  j.restored = osutils::BaseName(extractDir);
  j.exclude = withTempDir(std::move(exclude));
  // The temporary-deletion directory may be new: its entry must last too.
  QS_TRY(osutils::SyncDir(dataDir));
  if (Status written = writeJournal(dataDir, j); !written) {
    (void)removeJournal(dataDir);  // nothing has moved
    return written;
  }
  restoreStep("journal");

  const auto undo = [&](Error err) -> Status {
    if (Status back = putPreviousBack(dataDir, j); !back) {
      return fail(*Error::join({err, back.error(), Error(ErrRestoreUndoFailed)}));
    }
    return fail(std::move(err));
  };

  if (Status moved = move(dataDir, holdingDir, j.exclude, "out"); !moved) {
    return undo(Error::wrap("failed to move the current qs_data content to a temp location", moved.error()));
  }
  j.phase = SwapPhase::MovingIn;
  if (Status written = writeJournal(dataDir, j); !written) {
    j.phase = SwapPhase::MovingOut;  // what the journal on disk still says
    return undo(written.error());
  }
  restoreStep("moved-out");

  if (Status moved = move(extractDir, dataDir, j.exclude, "in"); !moved) {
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

Status commitRestore(const std::string& dataDir, SwapJournal j) {
  if (j.phase != SwapPhase::Committed) {
    j.phase = SwapPhase::Committed;
    QS_TRY(writeJournal(dataDir, j));
    restoreStep("committed");
  }
  const std::string holding = osutils::JoinPath(tempDirOf(dataDir), j.holding);
  std::error_code ec;
  std::filesystem::remove_all(holding, ec);
  if (ec) return fail("failed to remove the previous content in " + holding + ": " + ec.message());
  QS_TRY(osutils::SyncDir(tempDirOf(dataDir)));
  restoreStep("holding-removed");
  return removeJournal(dataDir);
}

}  // namespace restore_detail

RestoreStepHook setRestoreStepHook(RestoreStepHook fn) {
  auto& seam = restore_detail::stepSeam();
  std::lock_guard lock(seam.mu);
  return std::exchange(seam.fn, std::move(fn));
}

MoveDirContentFunc setBackupMoveDirContentFunc(MoveDirContentFunc fn) {
  auto& seam = restore_detail::moveSeam();
  std::lock_guard lock(seam.mu);
  return std::exchange(seam.fn, std::move(fn));
}

namespace {

using namespace restore_detail;

// Whether some holding directory of a swap holds a data.db: the previous
// content that a crash inside the swap of an earlier build left there.
std::optional<std::string> abandonedHolding(const std::string& dataDir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tempDirOf(dataDir), ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kHoldingPrefix) && exists(osutils::JoinPath(e.path().string(), "data.db"))) {
      return e.path().string();
    }
  }
  return std::nullopt;
}

}  // namespace

Result<bool> recoverInterruptedRestore(BaseApp& app) {
  const std::string& dataDir = app.DataDir();
  QS_ASSIGN_OR_RETURN(std::optional<SwapJournal> journal, readJournal(dataDir));
  if (journal) {
    // Nothing may hold the databases open while their files move.
    (void)app.ResetBootstrapState();
  } else {
    if (!exists(osutils::JoinPath(dataDir, "data.db"))) {
      if (auto holding = abandonedHolding(dataDir)) {
        return fail("the data directory " + dataDir + " has no data.db while " + *holding +
                    " holds the data an interrupted restore moved aside: move its entries back into the data "
                    "directory (or remove it to start a new app)");
      }
    }
    return false;
  }
  switch (journal->phase) {
    case SwapPhase::Swapped:
      if (processRestore() != ProcessRestore::AwaitingExec) return true;
      // The restart of the very process that swapped could not replace
      // the program: it goes on with the previous content.
      setProcessRestore(ProcessRestore::ExecFailed);
      break;
    case SwapPhase::Committed:
      QS_TRY(commitRestore(dataDir, *journal));
      return false;
    case SwapPhase::MovingOut:
    case SwapPhase::MovingIn:
    case SwapPhase::Discarding:
    case SwapPhase::PuttingBack:
      break;
  }
  if (Status back = putPreviousBack(dataDir, *journal); !back) {
    return fail(Error::wrap("an interrupted restore could not be undone", back.error()));
  }
  app.Logger().Warn("[RestoreBackup] An interrupted restore was undone: the data directory holds its previous content",
                    {{"dir", dataDir}, {"phase", std::string(phaseName(journal->phase))}});
  return false;
}

Status finishRestoreStart(BaseApp& app, Status started, const std::function<Status()>& bootstrap) {
  const std::string& dataDir = app.DataDir();
  QS_ASSIGN_OR_RETURN(std::optional<SwapJournal> journal, readJournal(dataDir));
  if (!journal) return started;
  if (started) {
    restoreStep("started");
    if (Status committed = commitRestore(dataDir, *journal); !committed) {
      // The restored content runs; the next start removes what is left.
      app.Logger().Warn("[RestoreBackup] Failed to remove the previous data directory content",
                        {{"error", committed.error()}});
      return ok();
    }
    std::error_code ec;
    std::filesystem::remove_all(tempDirOf(dataDir), ec);
    return ok();
  }
  const Error why = started.error();
  (void)app.ResetBootstrapState();
  if (Status back = putPreviousBack(dataDir, *journal); !back) {
    return fail(*Error::join({Error::wrap("the restored backup failed to start", why),
                              Error::wrap("and the previous content could not be put back", back.error())}));
  }
  Status again = bootstrap();
  app.Logger().Error("[RestoreBackup] The restored backup failed to start: the previous data is back in place",
                     {{"error", why}});
  return again;
}

Status removeTempDir(BaseApp& app) {
  const std::string& dataDir = app.DataDir();
  QS_ASSIGN_OR_RETURN(std::optional<SwapJournal> journal, readJournal(dataDir));
  if (journal) return ok();  // the restore's start decides what goes
  if (!exists(osutils::JoinPath(dataDir, "data.db"))) {
    if (auto holding = abandonedHolding(dataDir)) {
      app.Logger().Error("[RestoreBackup] Kept the temporary directory: it holds previous data and data.db is missing",
                         {{"dir", *holding}});
      return ok();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(tempDirOf(dataDir), ec);
  return ok();
}

}  // namespace qs::core
