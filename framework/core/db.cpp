// The two databases: opening, the read/write router, lock retry,
// transactions and table questions.

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "framework/core/base_app.h"
#include "framework/core/base_app_state.h"
#include "framework/core/dev_sql_log.h"
#include "framework/core/write_transaction_thread.h"
#include "framework/tools/color/color.h"
#include "framework/tools/osutils/usable_cores.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {

const std::vector<std::string>& defaultConnectionPragmas() {
  // The busy timeout first, so the others already wait on a locked file.
  static const std::vector<std::string> pragmas{
      "PRAGMA busy_timeout = 10000",   "PRAGMA cache_size = -32000",
      "PRAGMA foreign_keys = ON",      "PRAGMA journal_mode = WAL",
      "PRAGMA journal_size_limit = 200000000", "PRAGMA synchronous = NORMAL",
      "PRAGMA temp_store = MEMORY",
  };
  return pragmas;
}

int readPoolLimit(int configured, int cores) {
  // A read keeps one core busy from its first step to its last row; more
  // connections than twice the cores add no throughput, only a page cache
  // each (up to the cache_size pragma), which is most of a busy server's
  // memory. Twice, so that a list's page and count queries of one request
  // per core run side by side.
  const int work = std::max(4, 2 * std::max(cores, 1));
  return configured > 0 ? std::min(configured, work) : work;
}

Result<std::shared_ptr<sqldb::DB>> DefaultDBConnect(const std::string& path) {
  sqldb::OpenOptions options;
  options.connectionSetup = defaultConnectionPragmas();
  // The auxiliary database (the logs) is written in batches and read
  // rarely: SQLite's default page cache serves it, where the data
  // database's larger one would grow on every connection of its pool.
  if (std::filesystem::path(path).filename() == "auxiliary.db") {
    options.connectionSetup.emplace_back("PRAGMA cache_size = -2000");
  } else {
    // An answered write is on disk: a commit returns once a sync of the
    // log covers it, shared by the commits of the same moment, so the
    // writer itself never waits on the disk. The request log keeps
    // NORMAL alone: a power cut may cost its last entries.
    options.durableCommits = true;
  }
  return sqldb::DB::Open(path, std::move(options));
}

namespace {

std::mutex sleepMu;
SleepFunc& sleepFunc() {
  static SleepFunc fn = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return fn;
}

bool isLockedError(const Error& err) {
  const std::string& text = err.message();
  return text.find("database is locked") != std::string::npos || text.find("table is locked") != std::string::npos;
}

constexpr std::chrono::milliseconds kReleaseMemoryWhenIdle{1000};
constexpr int kWriterWaitingPerClient = 64;

// Opens a pooled builder and a single-connection builder over one file.
Status openPair(const BaseAppConfig& config, const std::string& file, int maxOpen, int maxIdle, bool devLog,
                BuilderPtr& pooled, BuilderPtr& single) {
  const std::string path = (std::filesystem::path(config.DataDir) / file).string();
  QS_ASSIGN_OR_RETURN(auto concurrent, config.DBConnect(path));
  const int open = readPoolLimit(maxOpen, osutils::UsableCores());
  // A server that has gone quiet gives back its page caches: a box holds
  // many apps, most of them idle most of the time.
  concurrent->SetPoolOptions(
      sqldb::PoolOptions{open, std::min(maxIdle, open), std::chrono::seconds(180), kReleaseMemoryWhenIdle});
  QS_ASSIGN_OR_RETURN(auto nonconcurrent, config.DBConnect(path));
  // Writes of one client queue for the single writer as they come (each
  // holds it briefly), up to about as many as the workers could run; the
  // turn still goes to the client that held it least lately.
  nonconcurrent->SetPoolOptions(sqldb::PoolOptions{1, 1, std::chrono::seconds(180), kReleaseMemoryWhenIdle,
                                                   kWriterWaitingPerClient});
  if (devLog) {
    auto print = [](const sqldb::TraceEntry& e) {
      const std::string line = color::hiBlack(devSQLLogLine(e.sql, e.duration));
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    };
    concurrent->SetTrace(print);
    nonconcurrent->SetTrace(print);
  }
  // Opening connects nothing: a first statement here makes a damaged or
  // foreign file fail now, with its name, rather than in whatever runs
  // first later.
  if (auto probed = nonconcurrent->NewQuery("SELECT COUNT(*) FROM sqlite_master").Execute(); !probed) {
    (void)concurrent->Close();
    (void)nonconcurrent->Close();
    return fail(Error::wrap("cannot open the database " + path, probed.error()));
  }
  pooled = std::move(concurrent);
  single = std::move(nonconcurrent);
  return ok();
}

Result<BuilderPtr> opened(const BuilderPtr& b) {
  if (!b) return fail(ErrDBNotOpen);
  return b;
}

bool asciiPrefixFold(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return true;
}

// Whether a WITH statement modifies data: a data-changing keyword at the
// top level (outside parentheses, quotes and comments) is its main
// statement, since the common table expressions stand in parentheses.
bool withStatementWrites(std::string_view sql) {
  int depth = 0;
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      ++i;
      while (i < sql.size() && sql[i] != close) ++i;
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    const bool wordStart = std::isalpha(static_cast<unsigned char>(c)) &&
                           (i == 0 || !(std::isalnum(static_cast<unsigned char>(sql[i - 1])) || sql[i - 1] == '_'));
    if (wordStart) {
      size_t j = i;
      while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
      if (depth == 0) {
        const std::string_view w = sql.substr(i, j - i);
        for (std::string_view kw : {"INSERT", "UPDATE", "DELETE", "REPLACE"}) {
          if (w.size() == kw.size() && asciiPrefixFold(w, kw)) return true;
        }
      }
      i = j;
      continue;
    }
    ++i;
  }
  return false;
}

}  // namespace

SleepFunc setLockRetrySleep(SleepFunc fn) {
  std::lock_guard lock(sleepMu);
  SleepFunc old = sleepFunc();
  sleepFunc() = fn ? std::move(fn) : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return old;
}

std::chrono::milliseconds lockRetryDelay(int attempt) {
  static constexpr std::array<int, 9> kDelays{50, 100, 150, 200, 300, 400, 500, 700, 1000};
  if (attempt < 0 || attempt >= static_cast<int>(kDelays.size())) return std::chrono::milliseconds(kDelays.back());
  return std::chrono::milliseconds(kDelays[static_cast<size_t>(attempt)]);
}

Status baseLockRetry(const std::function<Status(int attempt)>& op, int maxRetries) {
  for (int attempt = 1;; ++attempt) {
    Status st = op(attempt);
    if (st || attempt > maxRetries || !isLockedError(st.error())) return st;
    SleepFunc sleep;
    {
      std::lock_guard lock(sleepMu);
      sleep = sleepFunc();
    }
    sleep(lockRetryDelay(attempt));
  }
}

sqldb::ExecHook execLockRetry(std::chrono::milliseconds timeout, int maxRetries) {
  return [timeout, maxRetries](sqldb::Query& q, const std::function<Status()>& op) -> Status {
    const bool ownDeadline = !q.hasDeadline() && !q.hasStopToken();
    if (ownDeadline) q.WithTimeout(timeout);
    Status st = baseLockRetry([&](int) { return op(); }, maxRetries);
    if (ownDeadline) q.clearDeadline();
    if (!st && !is(st.error(), sqldb::ErrNoRows)) {
      return fail(Error::wrapWithText(st.error().message() + "; failed query: " + q.SQL(), st.error()));
    }
    return st;
  };
}

bool isReadStatement(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size()) {
    size_t next = i;
    bool valid = false;
    const char32_t r = textfmt::decodeUtf8(sql, next, &valid);
    if (!valid || !textfmt::isSpace(r)) break;
    i = next;
  }
  const std::string_view rest = sql.substr(i);
  if (asciiPrefixFold(rest, "SELECT")) return true;
  if (asciiPrefixFold(rest, "WITH")) return !withStatementWrites(rest);
  return false;
}

// --- DualDBBuilder -----------------------------------------------------------

sqldb::Query DualDBBuilder::NewQuery(std::string sql) {
  if (isReadStatement(sql)) return concurrent_->NewQuery(std::move(sql));
  return nonconcurrent_->NewQuery(std::move(sql));
}
sqldb::SelectQuery DualDBBuilder::Select(std::vector<std::string> columns) {
  return concurrent_->Select(std::move(columns));
}
sqldb::Query DualDBBuilder::Insert(const std::string& t, const sqldb::Params& c) { return nonconcurrent_->Insert(t, c); }
sqldb::Query DualDBBuilder::Upsert(const std::string& t, const sqldb::Params& c, const std::vector<std::string>& k) {
  return nonconcurrent_->Upsert(t, c, k);
}
sqldb::Query DualDBBuilder::Update(const std::string& t, const sqldb::Params& c, sqldb::ExprPtr w) {
  return nonconcurrent_->Update(t, c, std::move(w));
}
sqldb::Query DualDBBuilder::Delete(const std::string& t, sqldb::ExprPtr w) { return nonconcurrent_->Delete(t, std::move(w)); }
sqldb::Query DualDBBuilder::CreateTable(const std::string& t, const std::vector<sqldb::ColumnDef>& c,
                                        const std::string& o) {
  return nonconcurrent_->CreateTable(t, c, o);
}
sqldb::Query DualDBBuilder::RenameTable(const std::string& a, const std::string& b) { return nonconcurrent_->RenameTable(a, b); }
sqldb::Query DualDBBuilder::DropTable(const std::string& t) { return nonconcurrent_->DropTable(t); }
sqldb::Query DualDBBuilder::TruncateTable(const std::string& t) { return nonconcurrent_->TruncateTable(t); }
sqldb::Query DualDBBuilder::AddColumn(const std::string& t, const std::string& c, const std::string& ty) {
  return nonconcurrent_->AddColumn(t, c, ty);
}
sqldb::Query DualDBBuilder::DropColumn(const std::string& t, const std::string& c) { return nonconcurrent_->DropColumn(t, c); }
sqldb::Query DualDBBuilder::RenameColumn(const std::string& t, const std::string& a, const std::string& b) {
  return nonconcurrent_->RenameColumn(t, a, b);
}
sqldb::Query DualDBBuilder::CreateIndex(const std::string& t, const std::string& n, const std::vector<std::string>& c) {
  return nonconcurrent_->CreateIndex(t, n, c);
}
sqldb::Query DualDBBuilder::CreateUniqueIndex(const std::string& t, const std::string& n,
                                              const std::vector<std::string>& c) {
  return nonconcurrent_->CreateUniqueIndex(t, n, c);
}
sqldb::Query DualDBBuilder::DropIndex(const std::string& t, const std::string& n) { return nonconcurrent_->DropIndex(t, n); }

// --- BaseApp: opening and getters ----------------------------------------------

Status BaseApp::initDataDB() {
  const auto& c = shared_->config;
  BuilderPtr pooled, single;
  QS_TRY(openPair(c, "data.db", c.DataMaxOpenConns, c.DataMaxIdleConns, c.IsDev, pooled, single));
  std::unique_lock lock(buildersMu_);
  builders_.concurrent = std::move(pooled);
  builders_.nonconcurrent = std::move(single);
  return ok();
}

Status BaseApp::initAuxDB() {
  const auto& c = shared_->config;
  BuilderPtr pooled, single;
  QS_TRY(openPair(c, "auxiliary.db", c.AuxMaxOpenConns, c.AuxMaxIdleConns, false, pooled, single));
  std::unique_lock lock(buildersMu_);
  builders_.auxConcurrent = std::move(pooled);
  builders_.auxNonconcurrent = std::move(single);
  return ok();
}

Result<BuilderPtr> BaseApp::ConcurrentDB() { return opened(builders().concurrent); }
Result<BuilderPtr> BaseApp::NonconcurrentDB() { return opened(builders().nonconcurrent); }
Result<BuilderPtr> BaseApp::AuxConcurrentDB() { return opened(builders().auxConcurrent); }
Result<BuilderPtr> BaseApp::AuxNonconcurrentDB() { return opened(builders().auxNonconcurrent); }

Result<BuilderPtr> BaseApp::DB() {
  const Builders b = builders();
  QS_ASSIGN_OR_RETURN(auto c, opened(b.concurrent));
  QS_ASSIGN_OR_RETURN(auto n, opened(b.nonconcurrent));
  if (c == n) return c;
  return BuilderPtr(std::make_shared<DualDBBuilder>(std::move(c), std::move(n)));
}

Result<BuilderPtr> BaseApp::AuxDB() {
  const Builders b = builders();
  QS_ASSIGN_OR_RETURN(auto c, opened(b.auxConcurrent));
  QS_ASSIGN_OR_RETURN(auto n, opened(b.auxNonconcurrent));
  if (c == n) return c;
  return BuilderPtr(std::make_shared<DualDBBuilder>(std::move(c), std::move(n)));
}

// --- transactions ----------------------------------------------------------------

void TxAppInfo::OnComplete(AfterFunc fn) {
  std::lock_guard lock(mu_);
  afterFuncs_.push_back(std::move(fn));
}

Status TxAppInfo::runAfterFuncs(const std::optional<Error>& txErr) {
  // The functions run outside the lock: one may register another (which then
  // runs in a later round) or wait on a thread that does.
  std::vector<Error> errs;
  while (true) {
    std::vector<AfterFunc> round;
    {
      std::lock_guard lock(mu_);
      round.swap(afterFuncs_);
    }
    if (round.empty()) break;
    for (auto& fn : round) {
      if (auto st = fn(txErr); !st) errs.push_back(st.error());
    }
  }
  if (auto joined = Error::join(errs)) return fail(Error::wrap("transaction afterFunc errors", *joined));
  return ok();
}

Status BaseApp::RunInTransaction(const std::function<Status(App&)>& fn) { return runInTransaction(false, fn); }
Status BaseApp::AuxRunInTransaction(const std::function<Status(App&)>& fn) { return runInTransaction(true, fn); }

namespace {
thread_local int auxWriterDepth = 0;
thread_local int writerDepth = 0;  // either database's
}

bool threadHoldsAuxWriter() { return auxWriterDepth > 0; }
bool threadHoldsWriter() { return writerDepth > 0; }
WriteTransactionThread::WriteTransactionThread() { ++writerDepth; }
WriteTransactionThread::~WriteTransactionThread() { --writerDepth; }

Status BaseApp::runInTransaction(bool aux, const std::function<Status(App&)>& fn) {
  const Builders current = builders();
  const BuilderPtr& writer = aux ? current.auxNonconcurrent : current.nonconcurrent;
  if (!writer) return fail(ErrDBNotOpen);
  // Already inside a transaction on this database: the inner function's
  // writes belong to it, its error goes back to the outer function.
  if (std::dynamic_pointer_cast<sqldb::Tx>(writer)) return fn(*this);
  auto db = std::dynamic_pointer_cast<sqldb::DB>(writer);
  if (!db) return fail("failed to start transaction (unknown db type)");

  QS_ASSIGN_OR_RETURN(std::shared_ptr<sqldb::Tx> tx, db->Begin());
  auto info = std::make_shared<TxAppInfo>(weak_from_this(), aux);
  Builders bound = current;
  if (aux) bound.auxConcurrent = bound.auxNonconcurrent = tx;
  else bound.concurrent = bound.nonconcurrent = tx;
  auto txApp = std::make_shared<BaseApp>(shared_, hooks_, std::move(bound), info);

  Status result;
  struct WriterMark {
    bool aux;
    explicit WriterMark(bool a) : aux(a) {
      if (aux) ++auxWriterDepth;
      ++writerDepth;
    }
    ~WriterMark() {
      if (aux) --auxWriterDepth;
      --writerDepth;
    }
  };
  try {
    WriterMark mark(aux);
    Status st = fn(*txApp);
    if (!st) {
      Status rb = tx->Rollback();
      if (!rb && !is(rb.error(), sqldb::ErrTxDone)) {
        result = fail(*Error::join({st.error(), rb.error()}));
      } else {
        result = st;
      }
    } else {
      result = tx->Commit();
    }
  } catch (...) {
    // A fatal stop rolls back and goes on; no after function runs.
    (void)tx->Rollback();
    throw;
  }

  std::optional<Error> txErr;
  if (!result) txErr = result.error();
  if (Status after = info->runAfterFuncs(txErr); !after) {
    if (txErr) return fail(*Error::join({*txErr, after.error()}));
    return after;
  }
  return result;
}

// --- table questions -------------------------------------------------------------

bool hasTableIn(sqldb::Builder& db, const std::string& name) {
  auto v = db.NewQuery("SELECT (1) FROM sqlite_schema WHERE type IN ('table', 'view') AND "
                       "LOWER([[name]])=LOWER({:tableName}) LIMIT 1")
               .Bind("tableName", name)
               .Scalar();
  return v && v->toInt() > 0;
}

Result<std::vector<TableInfoRow>> tableInfoIn(sqldb::Builder& db, const std::string& table) {
  QS_ASSIGN_OR_RETURN(auto rows,
                      db.NewQuery("SELECT * FROM PRAGMA_TABLE_INFO({:tableName})").Bind("tableName", table).All());
  std::vector<TableInfoRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    TableInfoRow info;
    info.PK = r["pk"].toInt();
    info.Index = r["cid"].toInt();
    info.Name = r["name"].toText();
    info.Type = r["type"].toText();
    info.NotNull = r["notnull"].toBool();
    if (!r["dflt_value"].isNull()) info.DefaultValue = r["dflt_value"].toText();
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::map<std::string, std::string>> tableIndexesIn(sqldb::Builder& db, const std::string& table) {
  QS_ASSIGN_OR_RETURN(auto rows, db.Select({"name", "sql"})
                                     .From("sqlite_master")
                                     .Where(sqldb::NewExp("sql is not null"))
                                     .AndWhere(sqldb::HashExp({{"type", "index"}, {"tbl_name", table}}))
                                     .All());
  std::map<std::string, std::string> out;
  for (const auto& r : rows) out.emplace(r["name"].toText(), r["sql"].toText());
  return out;
}

bool BaseApp::HasTable(const std::string& name) {
  auto db = ConcurrentDB();
  return db && hasTableIn(**db, name);
}

bool BaseApp::AuxHasTable(const std::string& name) {
  auto db = AuxConcurrentDB();
  return db && hasTableIn(**db, name);
}

Result<std::vector<std::string>> BaseApp::TableColumns(const std::string& table) {
  QS_ASSIGN_OR_RETURN(auto db, ConcurrentDB());
  QS_ASSIGN_OR_RETURN(auto values,
                      db->NewQuery("SELECT name FROM PRAGMA_TABLE_INFO({:tableName})").Bind("tableName", table).Column());
  std::vector<std::string> names;
  names.reserve(values.size());
  for (const auto& v : values) names.push_back(v.toText());
  return names;
}

Result<std::vector<TableInfoRow>> BaseApp::TableInfo(const std::string& table) {
  QS_ASSIGN_OR_RETURN(auto db, ConcurrentDB());
  QS_ASSIGN_OR_RETURN(auto rows, tableInfoIn(*db, table));
  if (rows.empty()) return fail("empty table info probably due to invalid or missing table " + table);
  return rows;
}

Result<std::map<std::string, std::string>> BaseApp::TableIndexes(const std::string& table) {
  QS_ASSIGN_OR_RETURN(auto db, ConcurrentDB());
  return tableIndexesIn(*db, table);
}

Status BaseApp::DeleteTable(const std::string& table) {
  QS_ASSIGN_OR_RETURN(auto db, NonconcurrentDB());
  // Quoted strictly: the name is data here, never an expression.
  std::string quoted = "`";
  for (char ch : table) {
    quoted.push_back(ch);
    if (ch == '`') quoted.push_back('`');
  }
  quoted.push_back('`');
  QS_TRY(db->NewQuery("DROP TABLE IF EXISTS " + quoted).Execute());
  return ok();
}

namespace {

// VACUUM writes the compacted database into the write-ahead log; the file
// shrinks only when a checkpoint moves it back, and TRUNCATE gives back the
// log's own space as well, instead of leaving both until the nightly
// checkpoint.
Status vacuumAndCheckpoint(const BuilderPtr& db) {
  QS_TRY(db->NewQuery("VACUUM").Execute());
  QS_ASSIGN_OR_RETURN(sqldb::Row row, db->NewQuery("PRAGMA wal_checkpoint(TRUNCATE)").One());
  if (row["busy"].toInt() != 0) return fail("the checkpoint after VACUUM could not finish: the database is in use");
  return ok();
}

}  // namespace

Status BaseApp::Vacuum() {
  QS_ASSIGN_OR_RETURN(auto db, NonconcurrentDB());
  return vacuumAndCheckpoint(db);
}

Status BaseApp::AuxVacuum() {
  QS_ASSIGN_OR_RETURN(auto db, AuxNonconcurrentDB());
  return vacuumAndCheckpoint(db);
}

}  // namespace qs::core
