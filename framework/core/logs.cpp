// The application's logs: the batching logger over _logs, its retention,
// and the queries over the table.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/base_app.h"
#include "framework/core/base_app_state.h"
#include "framework/core/log.h"
#include "framework/core/logs_cleanup.h"
#include "framework/tools/json/json.h"
#include "framework/tools/logger/console_printer.h"
#include "framework/tools/routine/plain_log.h"
#include "framework/tools/routine/routine.h"
#include "framework/tools/security/random.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {

// --- the model ---------------------------------------------------------------

Any::Map Log::Columns() const {
  // Only a save without validation gets here with data that cannot be
  // written; the empty object keeps the row valid JSON.
  auto data = Data.MarshalJSON();
  return {
      {"id", Any(Id)},
      {"created", Any(Created.String())},
      {"data", Any(data ? std::move(*data) : std::string("{}"))},
      {"message", Any(Message)},
      {"level", Any(Level)},
  };
}

Status Log::ScanRow(const sqldb::Row& row) {
  types::JSONMap data;
  QS_TRY(data.Scan(row["data"].toText()));
  Id = row["id"].toText();
  Created = types::DateTime::parse(row["created"].toText());
  Data = std::move(data);
  Message = row["message"].toText();
  Level = row["level"].toInt();
  PostScan();
  return ok();
}

Status Log::PreValidate(const Context&, App&) {
  QS_TRY(Data.MarshalJSON());
  return ok();
}

std::string logTimeText(std::chrono::system_clock::time_point t) {
  return types::DateTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(t)).String();
}

namespace {

constexpr size_t kLogIdLength = 15;
constexpr size_t kLogIdTimeDigits = 8;
// The same characters in byte order, so that larger numbers sort later.
constexpr std::string_view kLogIdDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr int kLogsBatchSize = 200;
// What the log store may fall behind by: ten batches, a few megabytes. An
// entry that finds them all waiting is dropped (and counted) at once: a
// request never waits for the log store, however slow or stuck it is.
constexpr size_t kLogsMaxBuffered = 2'000;
// Development mode lets every level through to the console printer.
constexpr logger::Level kDevMinLevel = -99999;

constexpr std::chrono::milliseconds kDefaultLogsFlushPeriod{3000};
std::atomic<int64_t> flushPeriodMs{kDefaultLogsFlushPeriod.count()};

// Set while this thread runs the write function of an app logger.
thread_local int logWriteDepth = 0;

struct LogWriteMark {
  LogWriteMark() { ++logWriteDepth; }
  ~LogWriteMark() { --logWriteDepth; }
  LogWriteMark(const LogWriteMark&) = delete;
  LogWriteMark& operator=(const LogWriteMark&) = delete;
};

// The deleter of an app's flusher. The write function holds the app while
// it writes; when the app's last other owner lets go meanwhile, the app,
// and with it the flusher, dies on the writing thread, which may be the
// flush thread itself, and a thread cannot join itself. Such a flusher is
// deleted on the background pool instead.
void deleteFlusher(logger::BatchFlusher* flusher) {
  if (logWriteDepth == 0) {
    delete flusher;
    return;
  }
  routine::FireAndForget([flusher] { delete flusher; });
}

int getLoggerMinLevel(const BaseApp& app) { return app.IsDev() ? kDevMinLevel : app.logsConfig().MinLevel; }

// Log ids: 15 characters of [a-z0-9]. Random ids would scatter every
// batch over the whole id index, so that a commit rewrites a page of it per
// row (five times the cost of the insert itself on a table of a few hundred
// thousand rows). These rise instead: the entry's time in milliseconds, eight
// base-36 digits (to the year 2059, then they wrap and are only unique),
// then seven digits of a counter that starts at a pseudorandom point, so
// that ids of one millisecond differ and a restart within one millisecond
// does not repeat the ids before it.
std::string newLogId(std::chrono::system_clock::time_point time) {
  static std::atomic<uint64_t> counter{[] {
    uint64_t span = 1;  // every value of the counter's digits
    for (size_t i = kLogIdTimeDigits; i < kLogIdLength; ++i) span *= kLogIdDigits.size();
    // Only a starting point: the clock serves when the random source fails.
    return security::trySecureUniform(span).value_or(
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) % span);
  }()};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  uint64_t high = static_cast<uint64_t>(std::max<int64_t>(ms, 0));
  uint64_t low = counter.fetch_add(1, std::memory_order_relaxed);
  std::string id(kLogIdLength, '0');
  const uint64_t base = kLogIdDigits.size();
  for (size_t i = kLogIdLength; i > kLogIdTimeDigits; --i, low /= base) id[i - 1] = kLogIdDigits[low % base];
  for (size_t i = kLogIdTimeDigits; i > 0; --i, high /= base) id[i - 1] = kLogIdDigits[high % base];
  return id;
}

// "Failed to write log {time data message level} error" on the plain
// process log: the database could not take the entry, so it goes there.
void reportFailedLog(const logger::Log& entry, const Error& err) {
  std::string text = "Failed to write log {";
  text += logTimeText(entry.Time);
  text += ' ';
  text += textfmt::formatValue(Any(entry.Data));
  text += ' ';
  text += entry.Message;
  text += ' ';
  text += logger::levelName(entry.Level);
  text += "} ";
  text += err.message();
  routine::plainLog(text);
}

// The framework's own handlers carry ids of the form "__qs…__".
bool frameworkHandlerId(std::string_view id) { return id.size() > 6 && id.starts_with("__qs") && id.ends_with("__"); }

bool onlyFrameworkHandlers(const std::vector<std::string>& ids) {
  return std::all_of(ids.begin(), ids.end(), [](const std::string& id) { return frameworkHandlerId(id); });
}

// Rows per insert statement: one statement's own cost (its start and end,
// the binding) is shared by this many rows.
constexpr size_t kLogRowsPerInsert = 32;
constexpr std::array<std::string_view, 5> kLogColumns{"id", "created", "data", "message", "level"};

// The insert of `rows` rows; its parameters, by position, are row 0's
// columns in kLogColumns order, then row 1's, ...
std::string logInsertSQL(size_t rows) {
  std::string sql = "INSERT INTO `_logs` (";
  for (size_t c = 0; c < kLogColumns.size(); ++c) {
    if (c > 0) sql += ", ";
    sql += '`';
    sql += kLogColumns[c];
    sql += '`';
  }
  sql += ") VALUES ";
  for (size_t i = 0; i < rows; ++i) {
    sql += i == 0 ? "(" : ", (";
    for (size_t c = 0; c < kLogColumns.size(); ++c) {
      if (c > 0) sql += ", ";
      sql += "{:";
      sql += kLogColumns[c];
      sql += std::to_string(i);
      sql += '}';
    }
    sql += ')';
  }
  return sql;
}

// The insert text for 1 to kLogRowsPerInsert rows, each built once.
const std::string& logInsertSQLFor(size_t rows) {
  static const std::array<std::string, kLogRowsPerInsert> texts = [] {
    std::array<std::string, kLogRowsPerInsert> out;
    for (size_t n = 1; n <= kLogRowsPerInsert; ++n) out[n - 1] = logInsertSQL(n);
    return out;
  }();
  return texts[rows - 1];
}

// Writes the entries, in the row's own column form as the model chain would
// store them but without the chain's per-row events, with one prepared
// insert per kLogRowsPerInsert rows (fewer for the last). An insert that
// fails (a row the table refuses) has changed nothing, so its rows are
// written again one by one and only the failing ones are reported.
void insertLogRows(App& tx, std::vector<logger::Log>& logs) {
  auto writer = tx.AuxNonconcurrentDB();
  if (!writer) {
    for (const logger::Log& entry : logs) reportFailedLog(entry, writer.error());
    return;
  }
  const BuilderPtr& db = *writer;

  struct Row {
    logger::Log* entry;
    std::array<sqldb::Value, kLogColumns.size()> values;
  };
  std::vector<Row> rows;
  rows.reserve(logs.size());
  for (logger::Log& entry : logs) {
    auto json = json::marshalMap(entry.Data);
    if (!json) {
      reportFailedLog(entry, json.error());
      continue;
    }
    rows.push_back(Row{&entry,
                       {sqldb::Value(newLogId(entry.Time)), sqldb::Value(logTimeText(entry.Time)),
                        sqldb::Value(std::move(*json)), sqldb::Value(entry.Message),
                        sqldb::Value(static_cast<int64_t>(entry.Level))}});
  }

  auto run = [&](sqldb::Query& query) -> Status {
    return baseLockRetry(
        [&](int) -> Status {
          QS_TRY(query.Execute());
          return ok();
        },
        kLockRetries);
  };
  std::span<Row> rest(rows);
  while (!rest.empty()) {
    const size_t n = std::min(rest.size(), kLogRowsPerInsert);
    std::span<Row> chunk = rest.first(n);
    rest = rest.subspan(n);
    std::vector<sqldb::Value> values;
    values.reserve(n * kLogColumns.size());
    for (Row& row : chunk) {
      for (sqldb::Value& v : row.values) values.push_back(std::move(v));
    }
    sqldb::Query query = db->NewQuery(logInsertSQLFor(n)).BindInOrder(std::move(values));
    Status st = run(query);
    if (st) continue;
    if (n == 1) {
      reportFailedLog(*chunk.front().entry, st.error());
      continue;
    }
    // Nothing of the chunk was written: its rows are tried one by one.
    const std::vector<sqldb::Value>& bound = *query.orderedParams();
    for (size_t i = 0; i < n; ++i) {
      const auto first = bound.begin() + static_cast<std::ptrdiff_t>(i * kLogColumns.size());
      sqldb::Query single = db->NewQuery(logInsertSQLFor(1))
                                .BindInOrder(std::vector<sqldb::Value>(first, first + kLogColumns.size()));
      if (Status one = run(single); !one) reportFailedLog(*chunk[i].entry, one.error());
    }
  }
}

}  // namespace

bool logSavesRunOnlyFrameworkHooks(App& app) {
  return onlyFrameworkHandlers(app.OnModelValidate().HandlerIds()) &&
         onlyFrameworkHandlers(app.OnModelCreate().HandlerIds()) &&
         onlyFrameworkHandlers(app.OnModelCreateExecute().HandlerIds()) &&
         onlyFrameworkHandlers(app.OnModelAfterCreateSuccess().HandlerIds()) &&
         onlyFrameworkHandlers(app.OnModelAfterCreateError().HandlerIds());
}

namespace {

// The batch in one transaction (see writeLogs).
void storeLogs(BaseApp& app, std::vector<logger::Log>& logs) {
  if (logSavesRunOnlyFrameworkHooks(app)) {
    (void)app.AuxRunInTransaction([&](App& tx) -> Status {
      insertLogRows(tx, logs);
      return ok();
    });
    return;
  }
  (void)app.AuxRunInTransaction([&](App& tx) -> Status {
    for (logger::Log& entry : logs) {
      // A fresh model per entry: the after-save hooks of a transaction run
      // once it ends and must each see their own entry.
      auto model = std::make_shared<Log>();
      model->Id = newLogId(entry.Time);
      model->Created = types::DateTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(entry.Time));
      // Moved, not copied: the batch is this function's. A failed save
      // gives them back for the report.
      model->Data = types::JSONMap(std::move(entry.Data));
      model->Message = std::move(entry.Message);
      model->Level = entry.Level;
      if (Status st = tx.AuxSave(model); !st) {
        entry.Data = std::move(model->Data.entries());
        entry.Message = std::move(model->Message);
        reportFailedLog(entry, st.error());
      }
    }
    return ok();
  });
}

// Stores one batch in one transaction, then keeps the log database within
// its size budget. Trouble with the database never reaches the code that
// logged: a failed entry is reported on the plain process log and the
// others are still written. While only the framework's own handlers (none
// of which acts on log rows) are bound to the hooks a log row's save runs,
// the rows skip the model chain; once an app binds a handler there, every
// row goes through it.
void writeLogs(BaseApp& app, std::vector<logger::Log>& logs) {
  if (!app.ConcurrentDB() || !app.AuxConcurrentDB()) return;
  const LogsConfig config = app.logsConfig();
  if (config.MaxDays == 0) return;
  if (!keepLogsWalWithinShare(app, logsBudget(app, config.MaxSize).bytes)) {
    // A reader holds the write-ahead log, which would only grow: the
    // entries go, and the console says so (at most once a minute).
    static std::atomic<int64_t> lastNote{0};
    const int64_t minute = std::chrono::duration_cast<std::chrono::minutes>(
                               std::chrono::steady_clock::now().time_since_epoch()).count();
    if (int64_t seen = lastNote.load(); seen != minute && lastNote.compare_exchange_strong(seen, minute)) {
      routine::plainLog("Dropped " + std::to_string(logs.size()) +
                        " log entries: the write-ahead log of auxiliary.db is past its share of the logs' budget "
                        "and a reader keeps it from being emptied");
    }
    return;
  }
  storeLogs(app, logs);
  // Checked once per batch: three fields of the database header. A failure
  // goes to the plain log, as a log entry about the log store could only
  // add to its trouble.
  if (Status st = keepLogsWithinSize(app, config.MaxSize, /*compact=*/false); !st) {
    routine::plainLog("Failed to keep the logs within their size budget: " + st.error().message());
  }
}

// What the functions of one bootstrap's handler share. `flusher` is set
// once, before the handler is published as the app's logger, and only read
// after that.
struct LoggerWiring {
  std::weak_ptr<BaseApp> app;
  bool isDev = false;
  std::weak_ptr<logger::BatchFlusher> flusher;
};

logger::BatchOptions loggerOptions(const std::shared_ptr<const LoggerWiring>& wiring) {
  logger::BatchOptions options;
  options.BatchSize = kLogsBatchSize;
  options.MaxBuffered = kLogsMaxBuffered;
  options.BeforeAddFunc = [wiring](logger::Log& entry) -> bool {
    auto app = wiring->app.lock();
    if (!app) return false;
    const LogsConfig config = app->logsConfig();
    if (wiring->isDev) {
      logger::printConsoleEntry(entry);
      // Every level passes to the console; only those from the minimum up
      // are kept.
      if (entry.Level < config.MinLevel) return false;
    }
    if (auto flusher = wiring->flusher.lock()) flusher->Reset();
    return config.MaxDays > 0;
  };
  options.WriteFunc = [wiring](std::vector<logger::Log> logs) -> Status {
    // First, so that it outlives the app handle below (see deleteFlusher).
    LogWriteMark mark;
    if (auto app = wiring->app.lock()) writeLogs(*app, logs);
    return ok();
  };
  // A thread inside a transaction of the auxiliary database holds its one
  // writer: writing a full batch there would wait on itself, so the batch
  // goes to the flush thread, which writes it once the transaction ends.
  options.FlushInline = [] { return !threadHoldsAuxWriter(); };
  return options;
}

Status onSettingsReload(SettingsReloadEvent& e) {
  QS_TRY(e.Next());
  auto* app = dynamic_cast<BaseApp*>(e.App.get());
  if (!app) return ok();
  const LogsConfig config = app->logsConfig();
  const logger::Logger log = app->Logger();
  if (auto handler = std::dynamic_pointer_cast<logger::BatchHandler>(log.handler())) {
    handler->SetLevel(getLoggerMinLevel(*app));
  }

  cleanupLogs(*app, config);
  return ok();
}

}  // namespace

std::chrono::milliseconds setLogsFlushPeriod(std::chrono::milliseconds period) {
  if (period <= std::chrono::milliseconds::zero()) period = kDefaultLogsFlushPeriod;
  return std::chrono::milliseconds(flushPeriodMs.exchange(period.count()));
}

// --- the logger --------------------------------------------------------------

Status BaseApp::initLogger() {
  auto wiring = std::make_shared<LoggerWiring>();
  wiring->app = weak_from_this();
  wiring->isDev = IsDev();

  auto handler = logger::NewBatchHandler(loggerOptions(wiring));
  handler->SetLevel(getLoggerMinLevel(*this));
  std::shared_ptr<logger::BatchFlusher> flusher(
      new logger::BatchFlusher(handler, std::chrono::milliseconds(flushPeriodMs.load())), &deleteFlusher);
  wiring->flusher = flusher;

  std::shared_ptr<logger::BatchHandler> oldHandler;
  std::shared_ptr<logger::BatchFlusher> oldFlusher;
  {
    std::lock_guard lock(shared_->loggerMu);
    oldHandler = std::exchange(shared_->logHandler, handler);
    oldFlusher = std::exchange(shared_->logFlusher, flusher);
    shared_->logger = logger::Logger(handler);
  }
  // The previous bootstrap's entries go to the databases just opened.
  // Outside the lock: its write function logs through the app.
  if (oldFlusher) oldFlusher->Stop();
  if (oldHandler) (void)oldHandler->WriteAll();

  ensureLogsReserve(*this);

  std::weak_ptr<logger::BatchHandler> weakHandler = handler;
  std::weak_ptr<logger::BatchFlusher> weakFlusher = flusher;
  OnTerminate().Bind(hook::Handler<TerminateEvent>{
      [weakHandler, weakFlusher](TerminateEvent& e) -> Status {
        // The flush thread first, so that an entry logged while it finished
        // a write is not left behind.
        if (auto f = weakFlusher.lock()) f->Stop();
        if (auto h = weakHandler.lock()) (void)h->WriteAll();
        return e.Next();
      },
      "__qsAppLoggerOnTerminate__", -999});

  OnSettingsReload().Bind(hook::Handler<SettingsReloadEvent>{onSettingsReload, "__qsAppLoggerOnSettingsReload__", -999});

  std::weak_ptr<BaseApp> weakApp = weak_from_this();
  QS_TRY(Cron().Add("__qsLogsCleanup__", "0 */6 * * *", [weakApp] {
    auto app = weakApp.lock();
    if (!app) return;
    const auto maxDays = std::chrono::days(std::min(app->logsConfig().MaxDays, kLogsMaxDaysBack));
    if (Status st = app->DeleteOldLogs(std::chrono::system_clock::now() - maxDays); !st) {
      app->Logger().Error("Failed to delete old logs", {{"error", st.error()}});
    }
  }));
  return ok();
}

// --- queries -------------------------------------------------------------------

Result<sqldb::SelectQuery> BaseApp::LogQuery() { return AuxModelQuery(Log{}); }

Result<std::shared_ptr<Log>> BaseApp::FindLogById(const std::string& id) {
  QS_ASSIGN_OR_RETURN(auto query, LogQuery());
  QS_ASSIGN_OR_RETURN(sqldb::Row row, query.AndWhere(sqldb::HashExp({{"id", id}})).Limit(1).One());
  auto log = std::make_shared<Log>();
  QS_TRY(log->ScanRow(row));
  return log;
}

Result<std::vector<LogsStatsItem>> BaseApp::LogsStats(sqldb::ExprPtr filter) {
  QS_ASSIGN_OR_RETURN(auto query, LogQuery());
  QS_ASSIGN_OR_RETURN(std::vector<sqldb::Row> rows,
                      query.Select({"count(id) as total", "strftime('%Y-%m-%d %H:00:00', created) as date"})
                          .AndWhere(std::move(filter))
                          .GroupBy({"date"})
                          .All());
  std::vector<LogsStatsItem> items;
  items.reserve(rows.size());
  for (const sqldb::Row& row : rows) {
    items.push_back(LogsStatsItem{types::DateTime::parse(row["date"].toText()), row["total"].toInt()});
  }
  return items;
}

Status BaseApp::DeleteOldLogs(std::chrono::system_clock::time_point createdBefore) {
  return deleteLogsCreatedUpTo(*this, createdBefore);
}

}  // namespace qs::core
