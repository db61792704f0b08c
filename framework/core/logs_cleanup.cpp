// The retention and the size budget of the stored logs.

#include "framework/core/logs_cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "framework/core/base_app.h"
#include "framework/core/log.h"
#include "framework/tools/logger/logger.h"
#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/routine/plain_log.h"

namespace qs::core {

namespace {

// Rows per delete statement. Each statement is its own transaction, so the
// write-ahead log holds the pages of one batch at most, never those of a
// whole clean-up, and checkpoints can recycle it in between.
constexpr int64_t kLogsDeleteBatch = 2000;
// A budget exceeded is brought down to this share of it, so that the next
// batches do not find it exceeded again at once.
constexpr int64_t kLogsBudgetLowWaterPercent = 90;

thread_local LogsCleanupReport* innermostReport = nullptr;

Status run(const BuilderPtr& db, const std::string& sql, const sqldb::Params& params = {}) {
  return baseLockRetry(
      [&](int) -> Status {
        auto query = db->NewQuery(sql);
        if (!params.empty()) query.Bind(params);
        QS_TRY(query.Execute());
        return ok();
      },
      kLockRetries);
}

// The rowids of the table, first to last; rows are appended with rising
// rowids, so the lowest are the oldest entries.
struct RowidSpan {
  int64_t first = 0;
  int64_t last = -1;  // below first: no rows
};

// Runs a delete in a transaction of its own in which the pages it frees
// are not overwritten first. The system SQLite overwrites freed pages by
// default (secure delete), which writes every one of them to the
// write-ahead log: for a delete of the whole table that is a copy of it,
// for which a full disk has no room. Used where the freed pages vanish
// from the file at once (a VACUUM follows) or take new entries right away
// (the size budget).
Status deleteWithoutOverwrites(BaseApp& app, const std::string& sql, const sqldb::Params& params = {}) {
  return app.AuxRunInTransaction([&](App& tx) -> Status {
    QS_ASSIGN_OR_RETURN(auto db, tx.AuxNonconcurrentDB());
    QS_ASSIGN_OR_RETURN(sqldb::Value mode, db->NewQuery("PRAGMA secure_delete").Scalar());
    QS_TRY(db->NewQuery("PRAGMA secure_delete = FAST").Execute());
    Status st = run(db, sql, params);
    const int64_t previous = mode.toInt();
    const char* restore = previous == 0 ? "PRAGMA secure_delete = OFF"
                          : previous == 2 ? "PRAGMA secure_delete = FAST"
                                          : "PRAGMA secure_delete = ON";
    if (auto back = db->NewQuery(restore).Execute(); !back && st) return fail(back.error());
    return st;
  });
}

// Deletes every row. Without a condition the delete hands the table's
// pages to the free list as they are, where one with a condition writes
// each of them to the write-ahead log.
Status emptyLogs(BaseApp& app) { return deleteWithoutOverwrites(app, "DELETE FROM {{_logs}}"); }

// The span of the rows that match `where` (none: of all rows). One read
// finds it, so a clean-up with nothing to delete (most settings saves)
// writes nothing, and one of the oldest rows goes through their span only.
Result<RowidSpan> rowidSpan(const BuilderPtr& db, const std::string& where = "", const sqldb::Params& params = {}) {
  std::string sql = "SELECT min(rowid) AS first, max(rowid) AS last FROM {{_logs}}";
  if (!where.empty()) sql += " WHERE " + where;
  auto query = db->NewQuery(sql);
  if (!params.empty()) query.Bind(params);
  QS_ASSIGN_OR_RETURN(sqldb::Row row, query.One());
  if (row["first"].isNull()) return RowidSpan{};
  return RowidSpan{row["first"].toInt(), row["last"].toInt()};
}

enum class FreedPages { Overwritten, Reused };

// Deletes the rows of rowids first..last that match `where` (none: all),
// kLogsDeleteBatch rowids per statement.
Status deleteRowids(BaseApp& app, const BuilderPtr& db, RowidSpan span, const std::string& where,
                    const sqldb::Params& params, FreedPages freed) {
  std::string sql = "DELETE FROM {{_logs}} WHERE rowid >= {:qsFirst} AND rowid <= {:qsLast}";
  if (!where.empty()) sql += " AND (" + where + ")";
  sqldb::Params bound = params;
  for (int64_t from = span.first; from <= span.last;) {
    const int64_t to = span.last - from < kLogsDeleteBatch ? span.last : from + kLogsDeleteBatch - 1;
    bound.insert_or_assign("qsFirst", sqldb::Value(from));
    bound.insert_or_assign("qsLast", sqldb::Value(to));
    QS_TRY(freed == FreedPages::Reused ? deleteWithoutOverwrites(app, sql, bound) : run(db, sql, bound));
    if (to == span.last) break;
    from = to + 1;
  }
  return ok();
}

Status deleteLogsWhere(BaseApp& app, const BuilderPtr& db, const std::string& where, const sqldb::Params& params) {
  QS_ASSIGN_OR_RETURN(RowidSpan span, rowidSpan(db, where, params));
  return deleteRowids(app, db, span, where, params, FreedPages::Overwritten);
}

struct DatabasePages {
  int64_t count = 0;
  int64_t free = 0;
  int64_t size = 0;
  [[nodiscard]] int64_t usedBytes() const { return (count - free) * size; }
  [[nodiscard]] int64_t freeBytes() const { return free * size; }
};

// Three header fields: no page is read.
Result<DatabasePages> databasePages(const BuilderPtr& db) {
  QS_ASSIGN_OR_RETURN(sqldb::Row row, db->NewQuery("SELECT page_count, freelist_count, page_size FROM "
                                                   "pragma_page_count(), pragma_freelist_count(), pragma_page_size()")
                                          .One());
  return DatabasePages{row["page_count"].toInt(), row["freelist_count"].toInt(), row["page_size"].toInt()};
}

int64_t fileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

std::string auxPathOf(const BaseApp& app) { return osutils::JoinPath(app.DataDir(), "auxiliary.db"); }

// Moves the write-ahead log into the file and empties it, without waiting
// for a reader that holds it (an outside shell, a backup tool): the
// checkpoint then does what it can and the log keeps its size. The busy
// timeout goes back to the usual one in the same statement run.
void resetAuxWal(const BuilderPtr& db) {
  (void)db->NewQuery("PRAGMA busy_timeout = 0; PRAGMA wal_checkpoint(TRUNCATE); PRAGMA busy_timeout = 10000")
      .Execute();
}

}  // namespace

void ensureLogsReserve(const BaseApp& app) {
  // Only with as much room again left beside it: a clean-up freed it
  // because the disk had less than it holds, and that room is still what
  // the writes after the clean-up (the settings that asked for it) need
  // when the clean-up gave little back (a disk something else filled).
  struct statvfs fs {};
  if (::statvfs(app.DataDir().c_str(), &fs) != 0) return;
  const int64_t available = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
  if (available < 2 * kLogsReserveBytes) return;
  const std::string path = osutils::JoinPath(app.DataDir(), std::string(kLogsReserveName));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;  // there already, or no room for it: the next clean-up tries again
  const bool made = ::posix_fallocate(fd, 0, kLogsReserveBytes) == 0;
  ::close(fd);
  if (!made) ::unlink(path.c_str());
}

namespace {

// The reserve goes when the disk has less room than it holds: an empty
// log table needs a little room to give its space back.
void releaseLogsReserveOnAFullDisk(const BaseApp& app) {
  struct statvfs fs {};
  if (::statvfs(app.DataDir().c_str(), &fs) != 0) return;
  const int64_t available = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
  if (available >= kLogsReserveBytes) return;
  const std::string path = osutils::JoinPath(app.DataDir(), std::string(kLogsReserveName));
  if (::unlink(path.c_str()) == 0) {
    routine::plainLog("Freed the reserve " + path + " for the clean-up of the stored logs: the disk is full");
  }
}

}  // namespace

LogsBudget logsBudget(const BaseApp& app, int64_t maxSize) {
  LogsBudget budget{maxSize, false};
  struct statvfs fs {};
  if (::statvfs(app.DataDir().c_str(), &fs) != 0) return budget;
  const std::string aux = auxPathOf(app);
  const int64_t logs = fileBytes(aux) + fileBytes(aux + "-wal");
  const int64_t available = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
  // Half of the room the logs could take at most: the data shares the
  // disk, and a log that fills it stops every write of the app.
  const int64_t room = (logs + available) / 2;
  if (room < maxSize) budget = LogsBudget{std::max(room, kMinLogsMaxSize), true};
  return budget;
}

int64_t logsWalShare(int64_t budget) { return std::max<int64_t>(budget / 4, 256 << 10); }

bool keepLogsWalWithinShare(BaseApp& app, int64_t budget) {
  const std::string wal = auxPathOf(app) + "-wal";
  const int64_t share = logsWalShare(budget);
  if (fileBytes(wal) <= share) return true;
  auto db = app.AuxNonconcurrentDB();
  if (!db) return false;
  // What an automatic checkpoint leaves of the log after a reset.
  (void)(*db)->NewQuery("PRAGMA journal_size_limit = " + std::to_string(share)).Execute();
  resetAuxWal(*db);
  // Up to twice its share while a reader holds it: then the entries wait
  // or go, the log does not grow.
  return fileBytes(wal) <= 2 * share;
}

LogsCleanupReport::LogsCleanupReport() : outer_(innermostReport) { innermostReport = this; }

LogsCleanupReport::~LogsCleanupReport() { innermostReport = outer_; }

void LogsCleanupReport::noteFailure(const Error& err) {
  if (innermostReport && !innermostReport->failure_) innermostReport->failure_ = err;
}

Status deleteLogsCreatedUpTo(BaseApp& app, std::chrono::system_clock::time_point createdBefore) {
  QS_ASSIGN_OR_RETURN(auto db, app.AuxNonconcurrentDB());
  return deleteLogsWhere(app, db, "[[created]] <= {:date}", {{"date", sqldb::Value(logTimeText(createdBefore))}});
}

Status keepLogsWithinSize(BaseApp& app, int64_t maxSize, bool compact) {
  maxSize = logsBudget(app, maxSize).bytes;
  QS_ASSIGN_OR_RETURN(auto db, app.AuxNonconcurrentDB());
  QS_ASSIGN_OR_RETURN(DatabasePages pages, databasePages(db));
  if (pages.usedBytes() > maxSize) {
    QS_ASSIGN_OR_RETURN(RowidSpan span, rowidSpan(db));
    if (span.last >= span.first) {
      // As large a share of the rows as the excess is of the pages in use:
      // the rows of a log are alike enough for that.
      const int64_t target = maxSize / 100 * kLogsBudgetLowWaterPercent;
      const double share = static_cast<double>(pages.usedBytes() - target) / static_cast<double>(pages.usedBytes());
      const int64_t rows = span.last - span.first + 1;
      const auto oldest = std::clamp<int64_t>(static_cast<int64_t>(static_cast<double>(rows) * share) + 1, 1, rows);
      // The pages freed take the next entries.
      QS_TRY(deleteRowids(app, db, RowidSpan{span.first, span.first + oldest - 1}, "", {}, FreedPages::Reused));
      QS_ASSIGN_OR_RETURN(pages, databasePages(db));
      compact = true;
    }
  }
  // Free pages take new rows, so a file within its budget keeps its size.
  // Only one holding far more free room than that is compacted.
  if (compact && pages.freeBytes() > maxSize / 2) QS_TRY(app.AuxVacuum());
  // The write-ahead log counts in the budget too.
  (void)keepLogsWalWithinShare(app, maxSize);
  return ok();
}

void cleanupLogs(BaseApp& app, const LogsConfig& config) {
  releaseLogsReserveOnAFullDisk(app);
  // Made again once the clean-up gave room back.
  struct Reserve {
    const BaseApp& app;
    ~Reserve() { ensureLogsReserve(app); }
  } reserve{app};
  const logger::Logger log = app.Logger();
  auto failed = [&](std::string_view message, const Error& err) {
    log.Error(message, {{"error", err}});
    // Without retention the entry above is not stored.
    if (config.MaxDays == 0) routine::plainLog(std::string(message) + ": " + err.message());
    LogsCleanupReport::noteFailure(err);
  };

  auto db = app.AuxNonconcurrentDB();
  if (!db) {
    failed("Failed to cleanup old logs", db.error());
    return;
  }
  if (config.MaxDays == 0) {
    if (Status st = emptyLogs(app); !st) failed("Failed to cleanup old logs", st.error());
    // The log of the delete goes first: on a nearly full disk the VACUUM
    // needs its room.
    resetAuxWal(*db);
    if (Status st = app.AuxVacuum(); !st) failed("Failed to VACUUM aux database", st.error());
    return;
  }
  if (const LogsBudget budget = logsBudget(app, config.MaxSize); budget.capped) {
    log.Warn("The logs' size budget is larger than the disk can hold: half of the room left is used instead",
             {{"maxSize", config.MaxSize}, {"budget", budget.bytes}});
  }

  const auto date = std::chrono::system_clock::now() - std::chrono::days(std::min(config.MaxDays, kLogsMaxDaysBack));
  Status old = deleteLogsWhere(app, *db, "[[created]] <= {:date} OR [[level]] < {:level}",
                               {{"date", sqldb::Value(logTimeText(date))},
                                {"level", sqldb::Value(static_cast<int64_t>(config.MinLevel))}});
  if (!old) failed("Failed to cleanup old logs", old.error());
  if (Status st = keepLogsWithinSize(app, config.MaxSize, /*compact=*/true); !st) {
    failed("Failed to keep the logs within their size budget", st.error());
  }
}

}  // namespace qs::core
