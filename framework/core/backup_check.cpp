/*
 * Decides whether an extracted archive holds databases this process can start with, and hands the
 * verdict to a caller waiting on another thread. The main database passes file, integrity, table,
 * settings and registered checks in that order, and the first refusal ends the run; the auxiliary
 * one gets the first two and may be absent. Waiter and restoring thread share one state, which the
 * restoring thread must attach to itself before the first report, since a report without an
 * attached state is dropped.
 */
#include "framework/core/backup_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "framework/core/app.h"
#include "framework/core/settings.h"
#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/osutils/sys_error.h"
#include "framework/tools/sqldb/builder.h"

namespace qs::core {

// Held through shared pointers by the watch and the reporting thread, so it survives whichever
// lets go first. The mutex guards outcome, empty until the report; grace is set before the state
// is shared and needs no lock.
struct RestoreCheckWatch::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> outcome;
  std::chrono::milliseconds grace{0};
};

namespace {

struct ArchiveChecks {
  std::mutex mu;
  std::map<std::string, ArchiveCheck, std::less<>> byName;
};

ArchiveChecks& archiveChecks() {
  static ArchiveChecks checks;
  return checks;
}

// The watch of the restore this thread runs, if its caller waits on one.
thread_local std::shared_ptr<RestoreCheckWatch::State> reportingTo;

// The explicit length keeps the terminating zero, which belongs to the 16-byte file header;
// converting the bare literal would stop at 15 characters.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
constexpr size_t kMaxCheckMessages = 3;

// The system tables a start relies on; a database without them would start
// as a new, empty app.
constexpr std::array<std::string_view, 4> kSystemTables = {"_migrations", "_params", "_collections", "_superusers"};

Error refusal(std::string_view file, std::string_view what) {
  std::string text(file);
  text += ' ';
  text += what;
  return Error(std::move(text));
}

Error refusal(std::string_view file, std::string_view what, const Error& cause) {
  std::string text(file);
  text += ' ';
  text += what;
  return Error::wrap(text, cause);
}

// Whether the file is there; fails when it is, but is no SQLite database.
Result<bool> checkFile(const std::string& path, std::string_view file) {
  struct stat st {};
  // lstat does not follow links, so a symlink from the archive is refused below as not a regular
  // file. Only ENOENT counts as absent; other errors refuse the archive.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(refusal(file, "cannot be read", osutils::detail::sysError("stat", path, errno)));
  }
  if (!S_ISREG(st.st_mode)) return fail(refusal(file, "is not a regular file"));
  if (st.st_size == 0) return fail(refusal(file, "is empty"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(refusal(file, "cannot be read", osutils::detail::sysError("open", path, errno)));
  std::array<char, kSqliteHeader.size()> head{};
  const ssize_t n = ::read(fd, head.data(), head.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(head.size()) || std::string_view(head.data(), head.size()) != kSqliteHeader) {
    return fail(refusal(file, "is not an SQLite database"));
  }
  return true;
}

// Runs `fn` on the file opened read-only, closed again afterwards.
Status withReadOnly(const std::string& path, std::string_view file, const std::function<Status(sqldb::DB&)>& fn) {
  sqldb::OpenOptions options;
  options.readOnly = true;
  options.connectionSetup = {"PRAGMA busy_timeout = 10000"};
  auto opened = sqldb::DB::Open(path, std::move(options));
  if (!opened) return fail(refusal(file, "cannot be opened", opened.error()));
  std::shared_ptr<sqldb::DB> db = std::move(*opened);
  Status result = fn(*db);
  (void)db->Close();
  return result;
}

Status quickCheck(sqldb::DB& db, std::string_view file) {
  auto rows = db.NewQuery("PRAGMA quick_check").Column();
  if (!rows) return fail(refusal(file, "cannot be opened", rows.error()));
  // A sound database answers with the single row "ok", a damaged one with a row per problem. Of
  // five problems, the first three go into the message, joined by "; ".
  if (rows->size() == 1 && (*rows)[0].toText() == "ok") return ok();
  std::string found;
  for (size_t i = 0; i < rows->size() && i < kMaxCheckMessages; ++i) {
    if (!found.empty()) found += "; ";
    found += (*rows)[i].toText();
  }
  return fail(refusal(file, "is damaged (" + found + ")"));
}

Result<std::set<std::string, std::less<>>> tablesOf(sqldb::DB& db, std::string_view file) {
  auto names = db.NewQuery("SELECT name FROM sqlite_master WHERE type = 'table'").Column();
  if (!names) return fail(refusal(file, "cannot be read", names.error()));
  std::set<std::string, std::less<>> out;
  for (const auto& v : *names) out.insert(v.toText());
  return out;
}

// Stored settings sealed with a key this process lacks would stop every
// start of the restored app.
Status checkSettings(App& app, sqldb::DB& db, std::string_view file) {
  auto stored = db.NewQuery("SELECT value FROM _params WHERE id = 'settings'").Column();
  if (!stored) return fail(refusal(file, "cannot be read", stored.error()));
  // Without a stored row, or with a NULL value, there is nothing to decrypt, so the database
  // passes.
  if (stored->empty() || (*stored)[0].isNull()) return ok();
  // Loading into a throwaway object tests the key and the format while the running app's settings
  // stay as they are.
  auto scratch = newDefaultSettings();
  if (auto loaded = scratch->loadParam((*stored)[0].toText(), app.EncryptionEnv()); !loaded) {
    return fail(refusal(file, "holds settings this app cannot open", loaded.error()));
  }
  return ok();
}

Status runArchiveChecks(App& app, sqldb::DB& db, std::string_view file, const std::string& extractDir) {
  std::vector<ArchiveCheck> checks;
  {
    // The checks are copied under the lock and run after its release, so a slow check holds up no
    // registration and a check may itself register another. They run in the order of their names.
    auto& all = archiveChecks();
    std::lock_guard lock(all.mu);
    for (const auto& [name, check] : all.byName) checks.push_back(check);
  }
  for (const auto& check : checks) {
    if (Status checked = check(app, db, extractDir); !checked) {
      return fail(Error::wrapWithText(std::string(file) + ' ' + checked.error().message(), checked.error()));
    }
  }
  return ok();
}

Status checkDataDB(App& app, const std::string& extractDir) {
  const std::string path = osutils::JoinPath(extractDir, "data.db");
  constexpr std::string_view file = "data.db";
  QS_ASSIGN_OR_RETURN(const bool present, checkFile(path, file));
  if (!present) return fail(refusal(file, "is missing"));
  return withReadOnly(path, file, [&](sqldb::DB& db) -> Status {
    QS_TRY(quickCheck(db, file));
    QS_ASSIGN_OR_RETURN(const auto tables, tablesOf(db, file));
    for (std::string_view table : kSystemTables) {
      // A table is demanded only if the running app has it too, so an app that itself lacks one of
      // these can still restore its own archives.
      if (!tables.contains(table) && app.HasTable(std::string(table))) {
        return fail(refusal(file, "lacks the system table " + std::string(table)));
      }
    }
    if (tables.contains("_params")) QS_TRY(checkSettings(app, db, file));
    return runArchiveChecks(app, db, file, extractDir);
  });
}

// The logs: a missing file is made anew at the start.
Status checkAuxDB(const std::string& path) {
  constexpr std::string_view file = "auxiliary.db";
  QS_ASSIGN_OR_RETURN(const bool present, checkFile(path, file));
  if (!present) return ok();
  return withReadOnly(path, file, [&](sqldb::DB& db) { return quickCheck(db, file); });
}

}  // namespace

Status checkRestorableDatabases(App& app, const std::string& extractDir) {
  QS_TRY(checkDataDB(app, extractDir));
  return checkAuxDB(osutils::JoinPath(extractDir, "auxiliary.db"));
}

void registerArchiveCheck(const std::string& name, ArchiveCheck check) {
  auto& all = archiveChecks();
  std::lock_guard lock(all.mu);
  // A second registration under the same name replaces the first; a run that has already copied
  // the checks keeps the old one.
  all.byName[name] = std::move(check);
}

std::shared_ptr<RestoreCheckWatch> RestoreCheckWatch::expect(std::chrono::milliseconds graceAfterPass) {
  auto state = std::make_shared<State>();
  state->grace = graceAfterPass;
  return std::make_shared<RestoreCheckWatch>(std::move(state));
}

// The attachment is per thread, so this must be called on the thread that then runs the restore,
// not on the one that waits.
void RestoreCheckWatch::reportFromThisThread() const { reportingTo = state_; }

std::optional<Status> RestoreCheckWatch::wait(std::chrono::milliseconds bound) {
  std::unique_lock lock(state_->mu);
  // The predicate covers spurious wakeups and a report that came before the wait. When the bound
  // passes first, the result is empty; the outcome is not consumed, so waiting again is possible.
  state_->cv.wait_for(lock, bound, [&] { return state_->outcome.has_value(); });
  return state_->outcome;
}

namespace restore_detail {

void reportRestoreCheck(const Status& outcome) {
  // Detaching here makes only the first report count: once the archive has passed, a later failure
  // of the swap or restart on this thread finds no state and returns at once.
  std::shared_ptr<RestoreCheckWatch::State> state = std::exchange(reportingTo, nullptr);
  if (!state) return;
  {
    std::lock_guard lock(state->mu);
    state->outcome = outcome;
  }
  state->cv.notify_all();
  // A pass holds the restoring thread back, with the lock already free, so the waiter has time to
  // act on it before the swap and restart go on. A failure returns without delay.
  if (outcome) std::this_thread::sleep_for(state->grace);
}

}  // namespace restore_detail

}  // namespace qs::core
