#include "framework/tools/sqldb/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "framework/tools/sqldb/table_writes.h"
#include "framework/tools/sqldb/wal_sync.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::sqldb {
namespace {

constexpr int kProgressSteps = 1000;

bool onlyBlank(const char* p, const char* end) {
  for (; p < end; ++p) {
    char c = *p;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' && c != '\0') return false;
  }
  return true;
}

Value columnValue(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return Value(static_cast<long long>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return Value(std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
      return Value(Blob{p ? std::string(p, n) : std::string()});
    }
    default: return Value();
  }
}

// The bound texts and blobs belong to the query, which outlives the
// statement's use; bindings are cleared before the statement is reused.
int bindValue(sqlite3_stmt* stmt, int i, const Value& v) {
  switch (v.raw().index()) {
    case 1: return sqlite3_bind_int64(stmt, i, v.asInt());
    case 2: return sqlite3_bind_double(stmt, i, v.asDouble());
    case 3: return sqlite3_bind_text64(stmt, i, v.asText().data(), v.asText().size(), SQLITE_STATIC, SQLITE_UTF8);
    case 4: return sqlite3_bind_blob64(stmt, i, v.asBlob().bytes.data(), v.asBlob().bytes.size(), SQLITE_STATIC);
    default: return sqlite3_bind_null(stmt, i);
  }
}

// Bounds of the reads kept for reuse per connection: a few small results
// (a list's total) of modest texts, so that the keeping stays a little
// memory per connection.
constexpr size_t kReusedReads = 16;
constexpr size_t kReusedRows = 4;
constexpr size_t kReusedTextBytes = 16 * 1024;

// The same value, doubles compared by their bits (0.0 and -0.0 apart).
bool sameValue(const Value& a, const Value& b) {
  if (a.raw().index() != b.raw().index()) return false;
  if (a.isDouble()) {
    const double x = a.asDouble();
    const double y = b.asDouble();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  return a == b;
}

bool sameValues(const std::vector<Value>& a, const std::vector<Value>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!sameValue(a[i], b[i])) return false;
  }
  return true;
}

// The values bound to `text`'s placeholders in order, as bindParams binds
// them; false for a text whose binding is not by position alone.
bool boundInOrder(const PreparedText& text, const Query& query, std::vector<Value>& out) {
  if (const auto& ordered = query.orderedParams()) {
    out = *ordered;
    return true;
  }
  if (!text.numberedOnly) return false;
  out.reserve(text.paramNames.size());
  for (const std::string& name : text.paramNames) {
    auto it = query.params().find(name);
    if (it == query.params().end()) return false;
    out.push_back(it->second);
  }
  return true;
}

// SQLite's own waiting schedule for a busy database, in milliseconds.
constexpr int kBusyDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
constexpr int kBusyTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
constexpr int kBusySteps = sizeof(kBusyDelays) / sizeof(kBusyDelays[0]);

}  // namespace

// Makes `query` the active one for the statements it runs, so the
// progress and busy handlers see its deadline and stop.
class Connection::ActiveScope {
 public:
  ActiveScope(Connection& conn, const Query& query)
      : conn_(conn), active_{&query, conn.active_, query.runEndFromNow()} {
    conn_.active_ = &active_;
    conn_.applyProgressHandler();
  }
  ~ActiveScope() {
    conn_.active_ = active_.previous;
    conn_.applyProgressHandler();
  }
  ActiveScope(const ActiveScope&) = delete;
  ActiveScope& operator=(const ActiveScope&) = delete;

 private:
  Connection& conn_;
  Active active_;
};

// A statement in use: reset, unbound and handed back to the cache (or
// finalized) when done, also when a row callback throws.
class Connection::StatementLease {
 public:
  StatementLease(Connection& conn, sqlite3_stmt* stmt, const std::string* cacheKey)
      : conn_(conn), stmt_(stmt), cacheKey_(cacheKey) {}
  ~StatementLease() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (cacheKey_) {
      conn_.cache_.give(*cacheKey_, stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  StatementLease(const StatementLease&) = delete;
  StatementLease& operator=(const StatementLease&) = delete;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  Connection& conn_;
  sqlite3_stmt* stmt_;
  const std::string* cacheKey_;
};

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, const std::vector<std::string>& setup,
                                                     size_t statementCacheSize,
                                                     std::atomic<int64_t>* preparedCounter, bool readOnly,
                                                     std::atomic<int64_t>* writesCounter, WalSync* walSync) {
  sqlite3* db = nullptr;
  const int mode = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &db, mode | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = db ? Error(sqlite3_errmsg(db), std::make_shared<SqliteError>(rc & 0xff, sqlite3_extended_errcode(db)))
                   : Error(sqlite3_errstr(rc), std::make_shared<SqliteError>(rc & 0xff, rc));
    sqlite3_close_v2(db);
    return fail(std::move(err));
  }
  std::unique_ptr<Connection> conn(new Connection(db, statementCacheSize, preparedCounter, writesCounter));
  conn->walSync_ = walSync;
  QS_TRY(conn->setUp(setup));
  return conn;
}

// One read kept for reuse: its text, its values and its rows, and what
// it was read under.
struct Connection::ReusedRead {
  std::string sql;
  std::vector<Value> values;
  std::vector<Row> rows;
  int64_t dataVersion = 0;
  uint64_t ownChanges = 0;
};

Connection::Connection(sqlite3* db, size_t cacheSize, std::atomic<int64_t>* prepared, std::atomic<int64_t>* writes)
    : db_(db), cache_(cacheSize), prepared_(prepared), writes_(writes) {}

Connection::~Connection() {
  cache_.clear();
  sqlite3_finalize(dataVersion_);
  sqlite3_close_v2(db_);
}

Status Connection::setUp(const std::vector<std::string>& setup) {
  for (const std::string& sql : setup) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
      std::string text = message ? message : sqlite3_errmsg(db_);
      sqlite3_free(message);
      return fail(Error::wrap(sql, Error(std::move(text), std::make_shared<SqliteError>(
                                                              rc & 0xff, sqlite3_extended_errcode(db_)))));
    }
  }
  // Waiting for a busy database honours the running query's deadline and
  // stop: SQLite's own busy timeout is replaced by a handler that follows
  // the same schedule and also gives up at the deadline. (SQLite then
  // reports "PRAGMA busy_timeout" as 0; the wait is still there.)
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA busy_timeout", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    busyTimeoutMs_ = sqlite3_column_int(stmt, 0);
  }
  sqlite3_finalize(stmt);
  if (busyTimeoutMs_ > 0) sqlite3_busy_handler(db_, &Connection::onBusy, this);
  if (walSync_) {
    // The commit callback takes the place of SQLite's automatic
    // checkpoint: it hands each commit its ticket of the group commit and
    // runs that checkpoint itself, here, at the same log length. On the
    // committing connection no other write comes between, so the
    // checkpoint moves the whole log and the next commit starts it from
    // its beginning again; run anywhere else it races every later commit
    // and the log grows without end under a steady load.
    stmt = nullptr;
    checkpointPages_ = 1000;
    if (sqlite3_prepare_v2(db_, "PRAGMA wal_autocheckpoint", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      checkpointPages_ = sqlite3_column_int(stmt, 0);
    }
    sqlite3_finalize(stmt);
    sqlite3_wal_hook(db_, &Connection::onWalCommit, this);
  }
  return ok();
}

int Connection::onWalCommit(void* self, sqlite3* db, const char* dbName, int logPages) {
  auto* conn = static_cast<Connection*>(self);
  conn->commitTicket_ = conn->walSync_->noteCommit();
  if (conn->checkpointPages_ > 0 && logPages >= conn->checkpointPages_) {
    // A failure (another checkpoint runs, a reader still needs the log)
    // leaves the log longer; the next commit tries again. A checkpoint
    // that moved the whole log synced the database file after it, which
    // makes this commit and every one before it durable.
    int logged = -1;
    int moved = -1;
    if (sqlite3_wal_checkpoint_v2(db, dbName, SQLITE_CHECKPOINT_PASSIVE, &logged, &moved) == SQLITE_OK &&
        logged >= 0 && moved == logged) {
      conn->walSync_->noteDurable(conn->commitTicket_);
    }
  }
  return SQLITE_OK;
}

void Connection::releaseMemory() { (void)sqlite3_db_release_memory(db_); }

bool Connection::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

int Connection::prepare(const char* begin, const char* end, bool persistent, sqlite3_stmt** stmt,
                        const char** tail) {
  int rc = sqlite3_prepare_v3(db_, begin, static_cast<int>(end - begin), persistent ? SQLITE_PREPARE_PERSISTENT : 0,
                              stmt, tail);
  if (rc == SQLITE_OK && *stmt && prepared_) prepared_->fetch_add(1, std::memory_order_relaxed);
  return rc;
}

Status Connection::bindParams(sqlite3_stmt* stmt, const PreparedText& text, const Query& query) {
  int count = sqlite3_bind_parameter_count(stmt);
  if (const auto& ordered = query.orderedParams()) {
    // checkParams has matched the values to the text's names; a "?N" of
    // the conversion is parameter N of its statement, also in the second
    // statement of a text.
    if (static_cast<size_t>(count) > ordered->size()) return fail("the statement's parameters do not match its text");
    for (int i = 1; i <= count; ++i) {
      if (int rc = bindValue(stmt, i, (*ordered)[static_cast<size_t>(i) - 1]); rc != SQLITE_OK) return fail(lastError(rc));
    }
    return ok();
  }
  const Params& params = query.params();
  if (text.numberedOnly && static_cast<size_t>(count) == text.paramNames.size()) {
    for (int i = 1; i <= count; ++i) {
      const std::string& key = text.paramNames[static_cast<size_t>(i) - 1];
      auto it = params.find(key);
      if (it == params.end()) return fail("missing parameter " + textfmt::quote(key));
      if (int rc = bindValue(stmt, i, it->second); rc != SQLITE_OK) return fail(lastError(rc));
    }
    return ok();
  }
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    if (!name) continue;  // an anonymous "?" stays NULL
    std::string_view key;
    if (name[0] == '?') {
      // "?N" placeholders written by the conversion: N is the index.
      if (static_cast<size_t>(i) > text.paramNames.size()) continue;
      key = text.paramNames[static_cast<size_t>(i) - 1];
    } else {
      key = name + 1;  // ":name", "@name" or "$name" written directly
    }
    auto it = params.find(key);
    if (it == params.end()) return fail("missing parameter " + textfmt::quote(key));
    if (int rc = bindValue(stmt, i, it->second); rc != SQLITE_OK) return fail(lastError(rc));
  }
  return ok();
}

Status Connection::stepRows(sqlite3_stmt* stmt, const RowFn& onRow) {
  std::shared_ptr<const std::vector<std::string>> columns;
  while (true) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return ok();
    if (rc != SQLITE_ROW) return fail(lastError(rc));
    if (!onRow) continue;
    int n = sqlite3_column_count(stmt);
    if (!columns) {
      auto names = std::make_shared<std::vector<std::string>>();
      names->reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        names->emplace_back(name ? name : "");
      }
      columns = std::move(names);
    }
    std::vector<Value> values;
    values.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) values.push_back(columnValue(stmt, i));
    QS_TRY(onRow(Row(columns, std::move(values))));
  }
}

// Counts the write a statement ended, however the statement returns.
class Connection::WriteEndScope {
 public:
  explicit WriteEndScope(Connection& conn) : conn_(conn) {}
  ~WriteEndScope() { conn_.noteWriteEnded(); }
  WriteEndScope(const WriteEndScope&) = delete;
  WriteEndScope& operator=(const WriteEndScope&) = delete;

 private:
  Connection& conn_;
};

void Connection::noteWriteEnded() {
  if (!writes_ || sqlite3_get_autocommit(db_) == 0) return;
  const int64_t total = sqlite3_total_changes64(db_);
  if (total == changesCounted_) return;
  const int64_t changed = total - changesCounted_;
  changesCounted_ = total;
  const int64_t ended = writes_->fetch_add(1, std::memory_order_acq_rel) + 1;
  if (tables_) {
    // Rows the hook did not see (a table emptied at once) name no table.
    tables_->noted(ended, touched_, changed > rowsTouched_);
    touched_.clear();
    rowsTouched_ = 0;
  }
}

void Connection::onRowChanged(void* self, int /*op*/, const char* /*dbName*/, const char* table, long long /*rowid*/) {
  auto* conn = static_cast<Connection*>(self);
  ++conn->rowsTouched_;
  if (table == nullptr) return;
  for (auto it = conn->touched_.rbegin(); it != conn->touched_.rend(); ++it) {
    if (*it == table) return;
  }
  conn->touched_.emplace_back(table);
}

bool Connection::changedSoFar(const std::vector<std::string>& tables) const {
  if (sqlite3_total_changes64(db_) - changesCounted_ > rowsTouched_) return true;
  for (const std::string& table : tables) {
    for (const std::string& touched : touched_) {
      if (textfmt::equalFoldAscii(table, touched)) return true;
    }
  }
  return false;
}

void Connection::watchTables(TableWrites* tables) {
  tables_ = tables;
  sqlite3_update_hook(db_, tables ? &Connection::onRowChanged : nullptr, tables ? this : nullptr);
}

Status Connection::run(const PreparedText& text, const Query& query, const RowFn& onRow, ExecResult* result) {
  QS_TRY(checkLimits(query));
  if (query.reuseWhileUnchanged() && !query.columnsFn() && !inTransaction()) {
    return runReused(text, query, onRow, result);
  }
  return runStatements(text, query, onRow, result);
}

bool Connection::readDataVersion(int64_t& version) {
  if (!dataVersion_ &&
      sqlite3_prepare_v3(db_, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &dataVersion_, nullptr) != SQLITE_OK) {
    dataVersion_ = nullptr;
    return false;
  }
  const bool read = sqlite3_step(dataVersion_) == SQLITE_ROW;
  if (read) version = sqlite3_column_int64(dataVersion_, 0);
  sqlite3_reset(dataVersion_);
  return read;
}

Status Connection::runReused(const PreparedText& text, const Query& query, const RowFn& onRow, ExecResult* result) {
  std::vector<Value> values;
  int64_t version = 0;
  if (text.sql.size() > kReusedTextBytes || !boundInOrder(text, query, values) || !readDataVersion(version)) {
    return runStatements(text, query, onRow, result);
  }
  ReusedRead* entry = nullptr;
  for (const auto& e : reused_) {
    if (e->sql == text.sql && sameValues(e->values, values)) {
      entry = e.get();
      break;
    }
  }
  // The version was read before the rows are, outside a transaction: a
  // commit in between moves it again for the next read here, so rows kept
  // under it are never newer than a later match believes, only older.
  if (entry && entry->dataVersion == version && entry->ownChanges == ownChanges_) {
    if (result) *result = ExecResult{0, sqlite3_last_insert_rowid(db_)};
    for (const Row& row : entry->rows) {
      if (onRow) QS_TRY(onRow(row));
    }
    return ok();
  }

  // Read afresh, keeping every row (also past a caller that has read
  // enough, as a later caller may want them all) up to the bound.
  std::vector<Row> rows;
  bool tooMany = false;
  std::optional<Error> stopped;
  const uint64_t changesBefore = ownChanges_;
  auto keep = [&](const Row& row) -> Status {
    if (onRow && !stopped) {
      Status st = onRow(row);
      if (!st) {
        if (!is(st.error(), ErrStopRows)) return st;
        stopped = st.error();
      }
    }
    if (rows.size() == kReusedRows) {
      tooMany = true;
      return stopped ? fail(*stopped) : ok();
    }
    rows.push_back(row);
    return ok();
  };
  Status ran = runStatements(text, query, keep, result);
  if (!ran) return ran;
  if (!tooMany && ownChanges_ == changesBefore && !inTransaction()) {
    if (!entry) {
      if (reused_.size() < kReusedReads) {
        entry = reused_.emplace_back(std::make_unique<ReusedRead>()).get();
      } else {
        entry = reused_[nextReused_].get();
        nextReused_ = (nextReused_ + 1) % kReusedReads;
      }
      entry->sql = text.sql;
      entry->values = std::move(values);
    }
    entry->rows = std::move(rows);
    entry->dataVersion = version;
    entry->ownChanges = ownChanges_;
  }
  if (stopped) return fail(std::move(*stopped));
  return ok();
}

Status Connection::runStatements(const PreparedText& text, const Query& query, const RowFn& onRow,
                                 ExecResult* result) {
  const WriteEndScope writeEnd(*this);
  ActiveScope scope(*this, query);
  const std::string& sql = text.sql;
  const char* end = sql.data() + sql.size();
  const int64_t changesBefore = sqlite3_total_changes64(db_);

  // The first statement comes from the cache when the text holds only one.
  const char* tail = end;
  const std::string* cacheKey = &sql;
  sqlite3_stmt* stmt = cache_.take(sql);
  if (!stmt) {
    if (int rc = prepare(sql.data(), end, true, &stmt, &tail); rc != SQLITE_OK) return fail(lastError(rc));
    if (!onlyBlank(tail, end)) {
      if (query.singleStatement()) {
        sqlite3_finalize(stmt);
        return fail("the statement text holds more than one statement");
      }
      cacheKey = nullptr;  // several statements: not cached
    }
  }
  while (true) {
    if (stmt) {
      StatementLease lease(*this, stmt, cacheKey);
      if (!sqlite3_stmt_readonly(stmt)) ++ownChanges_;
      QS_TRY(bindParams(stmt, text, query));
      if (const ColumnsFn& describe = query.columnsFn()) {
        std::vector<ColumnInfo> columns;
        const int n = sqlite3_column_count(stmt);
        for (int i = 0; i < n; ++i) {
          const char* name = sqlite3_column_name(stmt, i);
          const char* type = sqlite3_column_decltype(stmt, i);
          columns.push_back(ColumnInfo{name ? name : "", type ? type : ""});
        }
        describe(columns);
      }
      QS_TRY(stepRows(stmt, onRow));
    }
    if (onlyBlank(tail, end)) break;
    cacheKey = nullptr;
    stmt = nullptr;
    if (int rc = prepare(tail, end, false, &stmt, &tail); rc != SQLITE_OK) return fail(lastError(rc));
  }

  if (result) {
    // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or
    // DELETE; a statement that changed nothing must not report it.
    result->rowsAffected = sqlite3_total_changes64(db_) != changesBefore ? sqlite3_changes64(db_) : 0;
    result->lastInsertId = sqlite3_last_insert_rowid(db_);
  }
  return ok();
}

Status Connection::exec(const std::string& sql) {
  const WriteEndScope writeEnd(*this);
  ++ownChanges_;
  const char* end = sql.data() + sql.size();
  sqlite3_stmt* stmt = cache_.take(sql);
  if (!stmt) {
    const char* tail = nullptr;
    if (int rc = prepare(sql.data(), end, true, &stmt, &tail); rc != SQLITE_OK) return fail(lastError(rc));
    if (!stmt) return ok();
  }
  StatementLease lease(*this, stmt, &sql);
  return stepRows(stmt, nullptr);
}

void Connection::applyProgressHandler() {
  bool needed = active_ && (active_->deadline || active_->query->hasStopToken() || givesWayTo_ != nullptr);
  if (needed == progressInstalled_) return;
  if (needed) {
    sqlite3_progress_handler(db_, kProgressSteps, &Connection::onProgress, this);
  } else {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }
  progressInstalled_ = needed;
}

int Connection::onProgress(void* self) {
  auto* conn = static_cast<Connection*>(self);
  Active* active = conn->active_;
  if (!active) return 0;
  if (active->query->stopToken().stop_requested()) {
    active->reason = Interruption::Canceled;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  if (const auto& deadline = active->deadline; deadline && now >= *deadline) {
    active->reason = Interruption::Deadline;
    return 1;
  }
  if (conn->givesWayTo_ != nullptr && conn->givesWayTo_->giveWay(now)) std::this_thread::sleep_for(ShortStatements::kPause);
  return 0;
}

int Connection::onBusy(void* self, int count) {
  auto* conn = static_cast<Connection*>(self);
  int delay, prior;
  if (count < kBusySteps) {
    delay = kBusyDelays[count];
    prior = kBusyTotals[count];
  } else {
    delay = kBusyDelays[kBusySteps - 1];
    prior = kBusyTotals[kBusySteps - 1] + delay * (count - (kBusySteps - 1));
  }
  if (prior + delay > conn->busyTimeoutMs_) {
    delay = conn->busyTimeoutMs_ - prior;
    if (delay <= 0) return 0;
  }
  std::chrono::milliseconds wait{delay};
  if (Active* active = conn->active_) {
    if (active->query->stopToken().stop_requested()) {
      active->reason = Interruption::Canceled;
      return 0;
    }
    if (const auto& deadline = active->deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        active->reason = Interruption::Deadline;
        return 0;
      }
      wait = std::min(wait, left);
    }
  }
  std::this_thread::sleep_for(wait);
  return 1;
}

Error Connection::lastError(int rc) const {
  int primary = rc & 0xff;
  if (active_ && (primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY)) {
    if (active_->reason == Interruption::Deadline) return Error(ErrDeadlineExceeded);
    if (active_->reason == Interruption::Canceled) return Error(ErrCanceled);
  }
  return Error(sqlite3_errmsg(db_), std::make_shared<SqliteError>(primary, sqlite3_extended_errcode(db_)));
}

}  // namespace qs::sqldb
