/*
 * Checks how log entries reach the auxiliary database and how they leave it again. The tests share
 * a fixture that starts an app in a fresh data directory; most of them log through the app's
 * logger, push the buffer out with `WriteAll` and read the table back. The fixture sets the flush
 * period to an hour, so the timer stays out of the way unless a test shortens it before `start()`.
 * Clean-ups are reached by a settings reload, the cron job or a direct call, and measured by the
 * rows left and the bytes of the database and its write-ahead log. A test that starts several apps
 * must terminate, reset and release each one before the next.
 */
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "framework/migrations/initial_schema.h"

#include "framework/core/base_app_state.h"
#include "framework/core/core_test_support.h"
#include "framework/core/log.h"
#include "framework/core/logs_cleanup.h"
#include "framework/tools/logger/console_printer.h"
#include "framework/tools/routine/plain_log.h"

namespace qs::core {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using types::DateTime;

// The log table, created by the auxiliary database's first migration.
Status createLogsTable(App& app) { return migrations::auxInitMigration().Up(app); }

// A text that does not parse shows up as the zero time. The expectation only records the failure,
// so the zero value still goes back to the caller.
DateTime at(std::string_view text) {
  DateTime t = DateTime::parse(text);
  EXPECT_FALSE(t.IsZero()) << text;
  return t;
}

// `SetUp` starts no app: each test calls `start()` itself, so that it can first choose the
// configuration, the flush period or a console printer.
class LogsTest : public ::testing::Test {
 protected:
  // With an hour between timed flushes, entries are written only by `WriteAll`, by a full batch or
  // at termination, which makes the counts in the tests exact.
  void SetUp() override { oldPeriod = setLogsFlushPeriod(1h); }

  // The app is null where a test released it itself. Otherwise terminating writes what is still
  // buffered, so the log table has to exist at this point. The period is not part of the app and
  // would carry over into the next test if it were not put back.
  void TearDown() override {
    if (app) {
      terminate();
      (void)app->ResetBootstrapState();
    }
    setLogsFlushPeriod(oldPeriod);
  }

  // The configuration is set before `Bootstrap`, and the table is created only after it. A failed
  // ASSERT in here leaves this function but not the test that called it, which then goes on with a
  // half-started app.
  void start(bool dev = false, LogsConfig logs = {}) {
    BaseAppConfig config;
    // A directory per start: table-driven cases start from empty tables.
    config.DataDir = (std::filesystem::path(dir.path()) / ("data" + std::to_string(starts++))).string();
    config.IsDev = dev;
    app = BaseApp::New(config);
    app->setLogsConfig(logs);
    ASSERT_TRUE(app->Bootstrap());
    ASSERT_TRUE(createLogsTable(*app));
  }

  // May run twice on one app: a test that calls it is followed by `TearDown`, which triggers the
  // event again. Handlers bound by a test must therefore not rely on locals of that test.
  void terminate() {
    TerminateEvent e;
    e.App = app;
    ASSERT_TRUE(app->OnTerminate().Trigger(e));
  }

  // Gives null if the logger's handler is of another type; the tests use the result without
  // checking it.
  std::shared_ptr<logger::BatchHandler> handler() {
    return std::dynamic_pointer_cast<logger::BatchHandler>(app->Logger().handler());
  }

  // A failure gives -1, which no test expects as a count, so a broken query cannot pass for an
  // empty table.
  int64_t countLogs() {
    auto db = app->AuxConcurrentDB();
    if (!db) return -1;
    auto v = (*db)->NewQuery("SELECT COUNT(*) FROM _logs").Scalar();
    return v ? v->toInt() : -1;
  }

  std::vector<std::string> storedMessages() {
    // Sorted by message, not by time of logging, so expected lists have to be written in
    // alphabetical order.
    auto rows = app->LogQuery()->OrderBy({"message"}).All();
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r["message"].toText());
    }
    return out;
  }

  // `rows` entries of about 700 bytes, created at `created`, written by
  // one statement, and then moved from the write-ahead log into the file.
  void fillLogs(int rows, DateTime created) {
    auto db = app->AuxNonconcurrentDB();
    ASSERT_TRUE(db);
    // Written straight to the table, past the logger and its buffer. The recursive query yields
    // its first row before the condition is looked at, so `rows` below 1 would still insert one
    // entry. The 300 random bytes become 600 hex digits, the bulk of each row.
    ASSERT_TRUE((*db)
                    ->NewQuery("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {:rows}) "
                               "INSERT INTO _logs (id, level, message, data, created) SELECT "
                               "lower(hex(randomblob(8))), 0, 'GET /api/items/' || {:created} || '/' || printf('%08d', i), "
                               "json_object('filler', hex(randomblob(300))), {:created} FROM n")
                    .Bind(sqldb::Params{{"rows", sqldb::Value(static_cast<int64_t>(rows))},
                                        {"created", sqldb::Value(created.String())}})
                    .Execute());
    // Starts the measurement from an empty write-ahead log: what `walBytes` finds later comes from
    // the clean-up and not from this insert.
    ASSERT_TRUE((*db)->NewQuery("PRAGMA wal_checkpoint(TRUNCATE)").Execute());
  }

  // A settings reload, which cleans the stored logs up: how its chain
  // ended, and the clean-up's first failure, if any.
  struct Reload {
    Status status;
    std::optional<Error> cleanupFailure;
  };
  Reload reloadSettings() {
    // Has to be alive on this thread while the event runs, since `noteFailure` looks for the
    // thread's innermost report. The failure is copied into the result before the report goes out
    // of scope.
    LogsCleanupReport report;
    SettingsReloadEvent e;
    e.App = app;
    Status status = app->OnSettingsReload().Trigger(e);
    return {std::move(status), report.failure()};
  }

  std::filesystem::path auxPath() const { return std::filesystem::path(app->DataDir()) / "auxiliary.db"; }

  // A missing file counts as empty. This is the length on disk, which a checkpoint that does not
  // truncate leaves as it is, even when all its frames have been moved.
  int64_t walBytes() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(auxPath().string() + "-wal", ec);
    return ec ? 0 : static_cast<int64_t>(size);
  }

  // The size of the log database, free pages included.
  int64_t auxFileBytes() {
    // Asks SQLite instead of the file system, because committed pages may so far exist only in the
    // write-ahead log, where the size of the main file would miss them.
    auto db = app->AuxConcurrentDB();
    if (!db) return -1;
    auto v = (*db)->NewQuery("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()").Scalar();
    return v ? v->toInt() : -1;
  }

  // Saves at once, without the logger's buffer or its minimum level, so a test can store a debug
  // entry or one dated in the past.
  void insertLog(const std::string& message, int64_t level, DateTime created) {
    auto log = std::make_shared<Log>();
    log->Id = message;
    log->Message = message;
    log->Level = level;
    log->Created = created;
    ASSERT_TRUE(app->AuxSave(log));
  }

  std::chrono::milliseconds oldPeriod{};
  // Numbers the data directories, so that a second `start()` in one test does not open the first
  // one's database.
  int starts = 0;
  // Declared before `app` and therefore destroyed after it: the app's database files lie in this
  // directory.
  testing::TempDir dir;
  std::shared_ptr<BaseApp> app;
};

TEST_F(LogsTest, AnEntryRoundTripsThroughTheTable) {
  start();
  auto log = std::make_shared<Log>();
  log->Id = "abc123";
  log->Created = at("2024-05-01 10:05:06.789Z");
  log->Message = "hello";
  log->Level = 4;
  log->Data.Set("status", Any(200));
  log->Data.Set("url", Any("/a?b=<c>"));
  ASSERT_TRUE(app->AuxSave(log));

  auto raw = (*app->AuxConcurrentDB())->NewQuery("SELECT created, data FROM _logs").One();
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["created"].toText(), "2024-05-01 10:05:06.789Z");
  EXPECT_EQ((*raw)["data"].toText(), R"({"status":200,"url":"/a?b=\u003cc\u003e"})");

  auto found = app->FindLogById("abc123");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ((*found)->Created, log->Created);
  EXPECT_EQ((*found)->Message, "hello");
  EXPECT_EQ((*found)->Level, 4);
  EXPECT_EQ((*found)->Data.Get("url").asString(), "/a?b=<c>");
  EXPECT_FALSE((*found)->IsNew());

  // An id that is not there is an error matching `ErrNoRows`, not a success with a null entry.
  auto missing = app->FindLogById("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), sqldb::ErrNoRows)) << missing.error().message();
}

TEST_F(LogsTest, DataThatIsNotJsonFailsTheSave) {
  start();
  auto log = std::make_shared<Log>();
  log->Id = "nan";
  // JSON has no form for NaN, so the entry cannot be serialized. The save has to fail as a whole
  // rather than store a row without its data.
  log->Data.Set("x", Any(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(app->AuxSave(log));
  EXPECT_EQ(countLogs(), 0);
}

TEST_F(LogsTest, WithoutRetentionNothingIsStored) {
  // Retention is looked at twice. In the first case zero days keep the two entries out of the
  // buffer; in the second both are buffered under the default of 5 days and dropped when the batch
  // is written.
  struct Case {
    const char* name;
    bool zeroBeforeLogging;  // else zero only when the batch is written
  } cases[] = {{"not kept when logged", true}, {"dropped when written", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    if (c.zeroBeforeLogging) app->setLogsConfig({.MaxDays = 0});
    app->Logger().Info("one");
    app->Logger().Error("two");
    EXPECT_EQ(handler()->bufferedCount(), c.zeroBeforeLogging ? 0u : 2u);
    app->setLogsConfig({.MaxDays = 0});
    ASSERT_TRUE(handler()->WriteAll());
    EXPECT_EQ(countLogs(), 0);
    // Each round ends its app completely before `start()` replaces it. After the last round the
    // pointer is null and `TearDown` has nothing left to terminate.
    terminate();
    ASSERT_TRUE(app->ResetBootstrapState());
    app.reset();
  }
}

TEST_F(LogsTest, EntriesAreStoredWithFreshIds) {
  start();
  app->Logger().Warn("stored", {{"error", Error("boom")}, {"n", 3}});
  // Debug is level -4, below the default minimum of 0, so one row is expected and not two.
  app->Logger().Debug("below the minimum");
  ASSERT_TRUE(handler()->WriteAll());
  auto rows = app->LogQuery()->All();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  Log log;
  ASSERT_TRUE(log.ScanRow(rows->front()));
  EXPECT_EQ(log.Message, "stored");
  EXPECT_EQ(log.Level, 4);
  // An error among the attributes is stored as its message text.
  EXPECT_EQ(log.Data.String(), R"({"error":"boom","n":3})");
  EXPECT_FALSE(log.Created.IsZero());
  ASSERT_EQ(log.Id.size(), 15u);
  for (char ch : log.Id) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) << log.Id;
}

TEST_F(LogsTest, IdsRiseInLoggingOrderSoABatchAppendsToTheIdIndex) {
  // Two direct batches and one through the model chain (an app handler
  // bound), many entries within one millisecond.
  start();
  // The 200th call fills a batch and writes it, and `WriteAll` writes the remaining 100: these are
  // the two direct batches.
  for (int i = 0; i < 300; ++i) app->Logger().Info("direct " + std::to_string(i));
  ASSERT_TRUE(handler()->WriteAll());
  // Does nothing but pass the event on. Its being bound is what sends the next batch through the
  // model chain.
  app->OnModelCreate({"_logs"}).BindFunc([](ModelEvent& e) -> Status { return e.Next(); });
  for (int i = 0; i < 50; ++i) app->Logger().Info("chain " + std::to_string(i));
  ASSERT_TRUE(handler()->WriteAll());
  auto rows = (*app->AuxConcurrentDB())->NewQuery("SELECT id FROM _logs ORDER BY rowid").All();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 350u);
  std::string previous;
  for (const auto& row : *rows) {
    const std::string id = row["id"].toText();
    ASSERT_EQ(id.size(), 15u) << id;
    for (char ch : id) ASSERT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) << id;
    // Ids are compared as text. The empty start value sorts before the first id, and the strict
    // comparison also rules out duplicates within and between the batches.
    EXPECT_LT(previous, id);
    previous = id;
  }
}

TEST_F(LogsTest, AFailedSaveIsReportedAndTheOthersAreWritten) {
  start();
  std::vector<std::string> reported;
  // The sink writes to a local vector, so the old one has to be back in place before the test
  // returns.
  auto oldSink = routine::setPlainLogSink([&](std::string_view entry) { reported.emplace_back(entry); });
  app->OnModelCreate({"_logs"}).BindFunc([](ModelEvent& e) -> Status {
    // Returning without `e.Next()` ends the chain for this entry alone; the entries before and
    // after it must still be stored.
    if (static_cast<Log&>(*e.Model).Message == "bad") return fail("refused");
    return e.Next();
  });
  app->Logger().Info("a");
  app->Logger().Info("bad", {{"k", "v"}});
  app->Logger().Info("c");
  EXPECT_TRUE(handler()->WriteAll()) << "a write always succeeds";
  routine::setPlainLogSink(oldSink);
  EXPECT_EQ(storedMessages(), (std::vector<std::string>{"a", "c"}));
  ASSERT_EQ(reported.size(), 1u);
  // `rfind` with position 0 can match only at the start, so this is a test for the prefix.
  EXPECT_EQ(reported[0].rfind("Failed to write log {", 0), 0u) << reported[0];
  EXPECT_NE(reported[0].find("map[k:v] bad INFO} refused"), std::string::npos) << reported[0];
}

TEST_F(LogsTest, BatchesStoreTheSameRowsWithOrWithoutAppHandlers) {
  // Without handlers of the app's own the rows skip the model chain; with
  // one they go through it. Either way the stored rows and the report of an
  // entry that cannot be stored are the same.
  for (const bool appHandler : {false, true}) {
    SCOPED_TRACE(appHandler ? "an app handler bound" : "framework handlers only");
    start();
    int seen = 0;
    if (appHandler) {
      app->OnModelAfterCreateSuccess({"_logs"}).BindFunc([&seen](ModelEvent& e) -> Status {
        ++seen;
        return e.Next();
      });
    }
    // Makes sure that the round takes the path it is meant to test. Without this check both rounds
    // could run through the same code unnoticed.
    EXPECT_EQ(logSavesRunOnlyFrameworkHooks(*app), !appHandler);
    std::vector<std::string> reported;
    auto oldSink = routine::setPlainLogSink([&](std::string_view entry) { reported.emplace_back(entry); });
    app->Logger().Info("a", {{"url", "/x?y=<z>"}, {"status", 200}});
    app->Logger().Info("bad", {{"n", std::numeric_limits<double>::quiet_NaN()}});
    app->Logger().Error("c");
    EXPECT_TRUE(handler()->WriteAll());
    routine::setPlainLogSink(oldSink);

    auto rows = (*app->AuxConcurrentDB())->NewQuery("SELECT id, created, data, message, level FROM _logs ORDER BY message").All();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0]["message"].toText(), "a");
    // The keys come out sorted: "url" was logged first but is stored after "status".
    EXPECT_EQ((*rows)[0]["data"].toText(), R"({"status":200,"url":"/x?y=\u003cz\u003e"})");
    EXPECT_EQ((*rows)[0]["level"].toInt(), 0);
    EXPECT_EQ((*rows)[1]["message"].toText(), "c");
    EXPECT_EQ((*rows)[1]["data"].toText(), "{}");
    EXPECT_EQ((*rows)[1]["level"].toInt(), 8);
    for (const auto& row : *rows) {
      EXPECT_EQ(row["id"].toText().size(), 15u);
      // Parsing the stored time and printing it again must give the same text. Retention compares
      // times as text, so a differing format would break its order.
      EXPECT_EQ(types::DateTime::parse(row["created"].toText()).String(), row["created"].toText());
    }
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].rfind("Failed to write log {", 0), 0u) << reported[0];
    // The handler hears only of saves that succeeded: "a" and "c", but not the entry with NaN.
    EXPECT_EQ(seen, appHandler ? 2 : 0);
    terminate();
    ASSERT_TRUE(app->ResetBootstrapState());
    app.reset();
  }
}

TEST_F(LogsTest, ARowTheTableRefusesCostsOnlyThatRow) {
  // Rows are inserted many per statement; one the table refuses (here a
  // trigger) fails its whole statement, whose rows are then written one by
  // one. Positions: in the first full statement, in a later one and among
  // the last rows, which share a shorter statement.
  start();
  // ABORT undoes the whole statement that hit the trigger, including the good rows sharing it.
  // Those rows can only be in the table afterwards because they were written again.
  ASSERT_TRUE((*app->AuxNonconcurrentDB())
                  ->NewQuery("CREATE TRIGGER refuse_bad BEFORE INSERT ON _logs WHEN NEW.message LIKE 'bad%' "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .Execute());
  std::vector<std::string> reported;
  auto oldSink = routine::setPlainLogSink([&](std::string_view entry) { reported.emplace_back(entry); });
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) {
    // Adding 1000 keeps the numbers at four digits, so the alphabetical order of `storedMessages`
    // equals the logging order collected in `want`. With bare numbers "ok 10" would sort before
    // "ok 9".
    const std::string message = (i == 3 || i == 40 || i == 98 ? "bad " : "ok ") + std::to_string(1000 + i);
    app->Logger().Info(message, {{"i", i}});
    if (message.starts_with("ok")) want.push_back(message);
  }
  EXPECT_TRUE(handler()->WriteAll());
  routine::setPlainLogSink(oldSink);
  EXPECT_EQ(storedMessages(), want);
  ASSERT_EQ(reported.size(), 3u);
  for (const std::string& line : reported) EXPECT_NE(line.find("refused"), std::string::npos) << line;
  EXPECT_NE(reported[0].find("bad 1003"), std::string::npos) << reported[0];
}

TEST_F(LogsTest, SettingsReloadAppliesTheRetention) {
  // With minimum level 4, "debug" (-4) and "info" (0) go for their level and "old" for its six
  // days, which leaves "error" and "warn". With the minimum at -4 only the age counts. Zero days
  // take every row whatever its level.
  struct Case {
    const char* name;
    LogsConfig logs;
    bool laterHandlerFails;
    std::vector<std::string> remaining;
  } cases[] = {
      {"minimum level 4", {.MaxDays = 5, .MinLevel = 4}, false, {"error", "warn"}},
      {"minimum level debug", {.MaxDays = 5, .MinLevel = -4}, false, {"debug", "error", "info", "warn"}},
      {"no retention deletes every row", {.MaxDays = 0, .MinLevel = 0}, false, {}},
      {"a failing later handler stops the clean-up",
       {.MaxDays = 0, .MinLevel = 0},
       true,
       {"debug", "error", "info", "old", "warn"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    const DateTime now = types::NowDateTime();
    insertLog("debug", -4, now);
    insertLog("info", 0, now);
    insertLog("warn", 4, now);
    insertLog("error", 8, now);
    insertLog("old", 8, now.AddDate(0, 0, -6));
    // Bound after the app's own handlers and so run after them. All five rows staying, even "old",
    // shows that the clean-up waits until the rest of the chain has succeeded.
    if (c.laterHandlerFails) app->OnSettingsReload().BindFunc([](SettingsReloadEvent&) { return fail("later"); });

    // Changing the configuration deletes nothing by itself; the reload that follows applies it to
    // the stored rows and the logger's level.
    app->setLogsConfig(c.logs);
    EXPECT_EQ(reloadSettings().status.has_value(), !c.laterHandlerFails);
    EXPECT_EQ(storedMessages(), c.remaining);
    if (!c.laterHandlerFails) {
      EXPECT_EQ(app->Logger().Enabled(c.logs.MinLevel), true);
      EXPECT_EQ(app->Logger().Enabled(c.logs.MinLevel - 1), false) << "the level follows the settings";
    }
    terminate();
    ASSERT_TRUE(app->ResetBootstrapState());
    app.reset();
  }
}

TEST_F(LogsTest, DevModePrintsEveryLevelButStoresFromTheMinimum) {
  std::mutex mu;
  std::vector<std::string> printed;
  // Set before `start()` so that the app's first entries pass through it too. It refers to locals
  // and is therefore replaced again before the test ends.
  auto oldPrinter = logger::setConsolePrinter([&](const logger::Log& log) {
    std::lock_guard lock(mu);
    printed.push_back(log.Message);
  });
  start(/*dev=*/true, {.MaxDays = 5, .MinLevel = 0});
  app->Logger().Debug("debug");
  app->Logger().Info("info");
  ASSERT_TRUE(handler()->WriteAll());
  logger::setConsolePrinter(oldPrinter);
  EXPECT_EQ(printed, (std::vector<std::string>{"debug", "info"}));
  EXPECT_EQ(storedMessages(), (std::vector<std::string>{"info"}));
}

TEST_F(LogsTest, AFullBatchIsWrittenInOneTransactionByTheThreadThatFilledIt) {
  start();
  std::mutex mu;
  std::set<const TxAppInfo*> transactions;
  std::set<std::thread::id> writers;
  app->OnModelCreateExecute({"_logs"}).BindFunc([&](ModelEvent& e) {
    {
      std::lock_guard lock(mu);
      // The address only serves to tell transactions apart and is never dereferenced. One element
      // in the set means that all 200 saves shared a transaction, and its not being null that
      // there was one.
      transactions.insert(e.App->TxInfo().get());
      writers.insert(std::this_thread::get_id());
    }
    return e.Next();
  });

  // One entry short of a full batch of 200, so nothing may be written yet. The next call completes
  // the batch and has to write it before it returns.
  for (int i = 0; i < 199; ++i) app->Logger().Info("entry", {{"i", i}});
  EXPECT_EQ(countLogs(), 0);
  EXPECT_EQ(handler()->bufferedCount(), 199u);
  app->Logger().Info("entry", {{"i", 199}});
  EXPECT_EQ(countLogs(), 200) << "written before the 200th call returned";
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(transactions.size(), 1u);
    EXPECT_NE(*transactions.begin(), nullptr);
    EXPECT_EQ(writers, (std::set<std::thread::id>{std::this_thread::get_id()}));
  }

  // Again one short of a batch: these stay buffered until termination writes them, which gives 200
  // + 199 = 399.
  for (int i = 0; i < 199; ++i) app->Logger().Info("more");
  EXPECT_EQ(countLogs(), 200);
  terminate();
  EXPECT_EQ(countLogs(), 399);
}

TEST_F(LogsTest, AFullBatchInsideAnAuxTransactionGoesToTheFlushThread) {
  start();
  std::mutex mu;
  std::set<std::thread::id> writers;
  app->OnModelCreateExecute({"_logs"}).BindFunc([&](ModelEvent& e) {
    {
      std::lock_guard lock(mu);
      writers.insert(std::this_thread::get_id());
    }
    return e.Next();
  });
  Status st = app->AuxRunInTransaction([&](App& tx) -> Status {
    // The 200th entry fills the batch while this thread is still inside its own transaction on the
    // log database. The batch must then be left to the flush thread, whose write can go ahead once
    // the transaction has ended.
    for (int i = 0; i < 200; ++i) tx.Logger().Info("inside", {{"i", i}});
    return ok();
  });
  ASSERT_TRUE(st);
  // The write happens on another thread after the transaction, so the count is polled instead of
  // read once.
  EXPECT_TRUE(eventually([&] { return countLogs() == 200; }));
  std::lock_guard lock(mu);
  ASSERT_EQ(writers.size(), 1u);
  EXPECT_NE(*writers.begin(), std::this_thread::get_id());
}

TEST_F(LogsTest, BufferedEntriesAreWrittenAfterAQuietPeriod) {
  setLogsFlushPeriod(20ms);
  start();
  app->Logger().Info("a");
  app->Logger().Info("b");
  // Nothing here calls `WriteAll` and two entries are far from a full batch, so only the timer can
  // have written them.
  EXPECT_TRUE(eventually([&] { return countLogs() == 2; }));
}

// The flush thread then holds the last reference to the app, and so ends
// up releasing its own flusher.
TEST_F(LogsTest, AnAppReleasedWhileTheFlushThreadWritesEndsCleanly) {
  setLogsFlushPeriod(20ms);
  start();
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false, released = false;
  app->OnModelCreateExecute({"_logs"}).BindFunc([&](ModelEvent& e) {
    std::unique_lock lock(mu);
    writing = true;
    cv.notify_all();
    // Holds the flush thread in the middle of a save until the test has let go of its own
    // reference to the app.
    cv.wait(lock, [&] { return released; });
    return e.Next();
  });
  app->Logger().Info("a");
  std::weak_ptr<BaseApp> weak = app;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return writing; });
    // Done only once the flush thread is known to be inside the save. Setting `released` under the
    // same mutex means the waiting thread cannot miss the change.
    app.reset();
    released = true;
  }
  cv.notify_all();
  // The weak pointer expires when the last owner is gone. A thread that waited for itself while
  // releasing the app would keep it from expiring.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST_F(LogsTest, TerminateWritesBufferedEntriesBeforeTheChainGoesOn) {
  start();
  app->Logger().Info("a");
  app->Logger().Warn("b");
  // Shared: the tear-down terminates the app again, after this frame is
  // gone.
  auto seen = std::make_shared<int64_t>(-1);
  // Bound after the app's own handler, so it sees the table as that one left it. The start value
  // of -1 would show that it never ran.
  app->OnTerminate().BindFunc([this, seen](TerminateEvent& e) {
    *seen = countLogs();
    return e.Next();
  });
  terminate();
  EXPECT_EQ(*seen, 2);
}

TEST_F(LogsTest, ARepeatedBootstrapReplacesTheLogger) {
  start();
  // Keeping the old handler alive makes the later comparison reliable: its address cannot be
  // reused for the new one.
  auto first = handler();
  const size_t terminateHandlers = app->OnTerminate().Length();
  const size_t reloadHandlers = app->OnSettingsReload().Length();
  app->Logger().Info("before");
  ASSERT_TRUE(app->Bootstrap());
  ASSERT_NE(handler(), first);
  EXPECT_EQ(storedMessages(), (std::vector<std::string>{"before"})) << "the old entries are not lost";
  EXPECT_EQ(app->OnTerminate().Length(), terminateHandlers) << "rebound under the same id";
  EXPECT_EQ(app->OnSettingsReload().Length(), reloadHandlers);
  // Jobs are collected in a list so that a second registration under the same id would show up as
  // a second element.
  std::vector<std::string> cleanupJobs;
  for (const auto& job : app->Cron().Jobs()) {
    if (job->Id() == "__qsLogsCleanup__") cleanupJobs.push_back(job->Expression());
  }
  EXPECT_EQ(cleanupJobs, (std::vector<std::string>{"0 */6 * * *"}));
}

TEST_F(LogsTest, TheCleanupJobDeletesEntriesPastTheRetention) {
  start(/*dev=*/false, {.MaxDays = 5});
  const DateTime now = types::NowDateTime();
  insertLog("recent", 0, now.AddDate(0, 0, -4));
  insertLog("old", 0, now.AddDate(0, 0, -6));
  std::shared_ptr<const cron::Job> cleanup;
  for (const auto& job : app->Cron().Jobs()) {
    if (job->Id() == "__qsLogsCleanup__") cleanup = job;
  }
  ASSERT_TRUE(cleanup);
  // Runs the job by hand instead of waiting for its schedule. With 5 days of retention the entry
  // of four days stays and that of six days goes.
  cleanup->Run();
  EXPECT_EQ(storedMessages(), (std::vector<std::string>{"recent"}));
}

TEST_F(LogsTest, CleanupFailuresAreLogged) {
  std::mutex mu;
  std::vector<std::string> printed;
  auto oldPrinter = logger::setConsolePrinter([&](const logger::Log& log) {
    std::lock_guard lock(mu);
    printed.push_back(logger::levelName(log.Level) + " " + log.Message + (log.Data.contains("error") ? " +error" : ""));
  });
  start(/*dev=*/true);
  // Without the table both clean-ups fail, the one of the cron job and the one of the reload.
  ASSERT_TRUE((*app->AuxDB())->NewQuery("DROP TABLE _logs").Execute());

  for (const auto& job : app->Cron().Jobs()) {
    if (job->Id() == "__qsLogsCleanup__") job->Run();
  }
  const Reload reload = reloadSettings();
  EXPECT_TRUE(reload.status) << "a failed clean-up does not fail the reload";
  EXPECT_TRUE(reload.cleanupFailure) << "but the code that changed the settings hears of it";
  logger::setConsolePrinter(oldPrinter);
  // The first line comes from the job and the second from the reload. The reload adds no second
  // error from its size check: an almost empty database is within the budget, so that check never
  // reads the missing table.
  EXPECT_EQ(printed, (std::vector<std::string>{"ERROR Failed to delete old logs +error",
                                               "ERROR Failed to cleanup old logs +error"}));
  ASSERT_TRUE(createLogsTable(*app));  // for the entries still buffered
}

TEST_F(LogsTest, TheLogDatabaseStaysWithinItsSizeBudget) {
  constexpr int64_t kBudget = kMinLogsMaxSize;
  start(/*dev=*/false, {.MaxDays = 5, .MaxSize = kBudget});
  const std::string filler(1000, 'x');
  constexpr int kEntries = 4000;  // about four times the budget
  // Every 200 entries fill a batch that this thread writes, so the budget is tested over many
  // batches and not once at the end.
  for (int i = 0; i < kEntries; ++i) app->Logger().Info("entry " + std::to_string(i), {{"filler", filler}});
  ASSERT_TRUE(handler()->WriteAll());

  // The file itself, free pages included: one batch may pass the budget
  // before the check after it brings the pages in use back below.
  EXPECT_LE(auxFileBytes(), kBudget + kBudget / 2);
  // A prune aims below the budget, not at it: 1048576 / 100 * 90 gives 943650 bytes. Some rows
  // must therefore remain while the early ones are gone.
  const int64_t kept = countLogs();
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, kEntries);
  const auto messages = storedMessages();
  EXPECT_TRUE(std::find(messages.begin(), messages.end(), "entry " + std::to_string(kEntries - 1)) != messages.end())
      << "the newest entries stay";
  EXPECT_TRUE(std::find(messages.begin(), messages.end(), "entry 0") == messages.end()) << "the oldest give way";
}

TEST_F(LogsTest, ABudgetPastWhatTheDiskHoldsIsCapped) {
  start();
  // 2^60 bytes is more than the disk can be expected to hold, so the budget becomes half of the
  // room there is, but at least 1 MiB.
  const LogsBudget huge = logsBudget(*app, int64_t{1} << 60);
  EXPECT_TRUE(huge.capped);
  EXPECT_LT(huge.bytes, int64_t{1} << 60);
  EXPECT_GE(huge.bytes, kMinLogsMaxSize);
  // Stays uncapped as long as the logs and the free space together come to 2 MiB, since half of
  // that is the smallest budget.
  const LogsBudget small = logsBudget(*app, kMinLogsMaxSize);
  EXPECT_FALSE(small.capped);
  EXPECT_EQ(small.bytes, kMinLogsMaxSize);
}

TEST_F(LogsTest, TheWriteAheadLogStaysInTheBudgetWhileAReaderHoldsIt) {
  constexpr int64_t kBudget = kMinLogsMaxSize;
  start(/*dev=*/false, {.MaxDays = 5, .MaxSize = kBudget});
  const std::string filler(1000, 'x');
  // An outside reader (an operator's shell, a backup tool) holds a read
  // transaction: no checkpoint can reset the log meanwhile.
  sqldb::OpenOptions options;
  options.connectionSetup = {"PRAGMA busy_timeout = 1000"};
  auto reader = sqldb::DB::Open(auxPath().string(), options);
  ASSERT_TRUE(reader);
  auto tx = (*reader)->Begin();
  ASSERT_TRUE(tx);
  // A plain BEGIN in SQLite takes no snapshot until the first read, so it is this query that pins
  // the write-ahead log.
  ASSERT_TRUE((*tx)->NewQuery("SELECT count(*) FROM _logs").Scalar());
  for (int i = 0; i < 4000; ++i) app->Logger().Info("entry " + std::to_string(i), {{"filler", filler}});
  ASSERT_TRUE(handler()->WriteAll());
  // Twice its share at the check before a batch, and that batch.
  EXPECT_LE(walBytes(), kBudget) << "the write-ahead log grew past the budget";

  ASSERT_TRUE((*tx)->Rollback());
  tx->reset();
  // These few entries bring about another check of the log, which can now be emptied since the
  // reader has ended its transaction.
  for (int i = 0; i < 10; ++i) app->Logger().Info("after " + std::to_string(i), {{"filler", filler}});
  ASSERT_TRUE(handler()->WriteAll());
  EXPECT_LE(walBytes(), logsWalShare(kBudget)) << "the log was not emptied once the reader let go";
  const auto messages = storedMessages();
  EXPECT_TRUE(std::find(messages.begin(), messages.end(), "after 9") != messages.end());
}

TEST_F(LogsTest, AnEntryNeverWaitsForAStuckLogStore) {
  start();
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, logged = false, released = false;
  // Another thread holds the log database's one writer, so nothing can be
  // written while it does.
  std::thread holder([&] {
    (void)app->AuxRunInTransaction([&](App&) -> Status {
      std::unique_lock lock(mu);
      holding = true;
      cv.notify_all();
      // Waiting releases `mu` but keeps the transaction open, so the store stays blocked while the
      // main thread logs.
      cv.wait_for(lock, 10s, [&] { return logged; });  // a guard against a hang, not a speed check
      released = true;
      return ok();
    });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return holding; });
  }
  {
    // As a request's thread logs: more entries than the buffer's 2,000 and
    // the batch of 200 the flush thread took before the store held it.
    logger::DeferBatchWrites deferred;
    // 2300 is 100 more than the buffer and one batch in flight can hold together (2000 + 200), so
    // some calls meet a full buffer while nothing can be written.
    for (int i = 0; i < 2300; ++i) app->Logger().Info("request " + std::to_string(i));
  }
  bool storeWasStillStuck = false;
  {
    std::lock_guard lock(mu);
    // `released` is set only after the holder was told to stop or gave up after ten seconds. If it
    // is already true before `logged` is set, the logging calls waited for the store.
    storeWasStillStuck = !released;
    logged = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_TRUE(storeWasStillStuck) << "the entries past the full buffer waited for the store";
  EXPECT_LE(handler()->bufferedCount(), 2000u);
}

// Files of this process may be written no further than `limit` bytes into
// while one lives, as if the disk had no room left for the files that would
// grow; such a write fails instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // The signal is ignored first, so that no write can raise it once the limit holds. Only the soft
  // limit is lowered; the hard one stays, which lets the destructor raise it again without
  // privileges.
  explicit FileSizeLimit(rlim_t limit) {
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_), 0);
    rlimit next = old_;
    next.rlim_cur = limit;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &next), 0);
  }
  // The reverse order of the constructor: the limit is lifted before the signal gets its old
  // handler back.
  ~FileSizeLimit() {
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &old_), 0);
    std::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = SIG_DFL;
};

TEST_F(LogsTest, NoRetentionEmptiesTheTableWithoutRoomToSpare) {
  start();
  fillLogs(12000, types::NowDateTime());
  const int64_t filled = auxFileBytes();
  ASSERT_GT(filled, 8 << 20);

  app->setLogsConfig({.MaxDays = 0});
  {
    // Room for a few pages: not for a copy of the table's pages in the
    // write-ahead log.
    FileSizeLimit full(1 << 20);
    const Reload reload = reloadSettings();
    EXPECT_TRUE(reload.status);
    // The message is evaluated only when the expectation fails, and then the optional holds an
    // error, so the dereference is valid.
    EXPECT_FALSE(reload.cleanupFailure) << reload.cleanupFailure->message();
  }
  EXPECT_EQ(countLogs(), 0);
  // The space is back at once: the file compacted, the log truncated.
  EXPECT_LT(std::filesystem::file_size(auxPath()), 256u << 10);
  EXPECT_EQ(walBytes(), 0);
}

TEST_F(LogsTest, OldRowsAreDeletedInBatchesThatKeepTheWriteAheadLogSmall) {
  start();
  const DateTime now = types::NowDateTime();
  // Inserted first, so the old rows hold the lowest rowids in one unbroken run. At 2000 rowids per
  // statement the clean-up needs 15 deletes for them.
  fillLogs(30000, now.AddDate(0, 0, -6));
  fillLogs(100, now);
  ASSERT_GT(auxFileBytes(), 20 << 20);

  const Reload reload = reloadSettings();
  ASSERT_TRUE(reload.status);
  EXPECT_FALSE(reload.cleanupFailure) << reload.cleanupFailure->message();
  EXPECT_EQ(countLogs(), 100);
  // One delete of every old row would have written their pages to the log
  // in one transaction; batches let checkpoints recycle it.
  EXPECT_LT(walBytes(), 10 << 20);
}

TEST_F(LogsTest, StatsCountEntriesPerHour) {
  start();
  insertLog("a", 0, at("2024-05-01 10:05:00.000Z"));
  insertLog("b", 0, at("2024-05-01 10:55:00.000Z"));
  insertLog("c", 8, at("2024-05-01 11:30:00.000Z"));
  insertLog("d", 0, at("2024-05-02 10:10:00.000Z"));
  // 10:05 and 10:55 fall into the same hour and count as 2. The entry of the next day at 10:10
  // gets an item of its own, as the date belongs to the hour.
  struct Case {
    const char* name;
    sqldb::ExprPtr filter;
    std::vector<std::pair<std::string, int64_t>> items;
  } cases[] = {
      {"all", nullptr,
       {{"2024-05-01 10:00:00.000Z", 2}, {"2024-05-01 11:00:00.000Z", 1}, {"2024-05-02 10:00:00.000Z", 1}}},
      {"filtered", sqldb::NewExp("level >= {:min}", {{"min", 8}}), {{"2024-05-01 11:00:00.000Z", 1}}},
      {"nothing matches", sqldb::NewExp("level > 100"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = app->LogsStats(c.filter);
    ASSERT_TRUE(stats) << stats.error().message();
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& item : *stats) got.emplace_back(item.Date.String(), item.Total);
    // Sorted here so that the test does not depend on the order in which the items are returned.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.items);
  }
}

TEST_F(LogsTest, DeleteOldLogsDeletesUpToTheGivenTime) {
  start();
  // The limit passed below is 400 microseconds later, but its text is still "10:00:00.500Z".
  // "equal" has the same text and goes, while "after", at .501, stays.
  const DateTime t = at("2024-05-01 10:00:00.500Z");
  insertLog("before", 0, t.Add(-1ms));
  insertLog("equal", 0, t);
  insertLog("after", 0, t.Add(1ms));
  // The time is compared in its text form, to the millisecond.
  ASSERT_TRUE(app->DeleteOldLogs(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.Time()) + 400us));
  EXPECT_EQ(storedMessages(), (std::vector<std::string>{"after"}));
}

}  // namespace
}  // namespace qs::core
