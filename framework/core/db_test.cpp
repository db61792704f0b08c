/*
 * Exercises the database layer from statement routing and lock retry up to bootstrapping,
 * transactions and restart. The plain tests call free functions or build their own app, often over
 * a scratch directory, while the AppTest ones start from a bootstrapped app with an empty demo
 * table. Transaction tests check both the returned status and the row count, because the two can
 * disagree. Tests that replace a process-wide function, the retry sleep or the exec call, put the
 * old one back at the end so that later tests are unaffected.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "framework/core/core_test_support.h"
#include "framework/tools/cron/cron.h"

namespace qs::core {
namespace {

using testing::AppTest;
using testing::DemoModel;
using testing::TempDir;

// A statement counts as a read by its first word, after white space alone, so a leading comment
// sends even a SELECT to the single writer. For WITH the main statement decides: INSERT or UPDATE
// outside parentheses and quotes makes it a write, while a quoted name "insert" does not.
TEST(StatementRouting, ReadsGoToThePool) {
  struct Case {
    std::string sql;
    bool read;
  } cases[] = {
      {"SELECT 1", true},
      {"  select * from t", true},
      {"\u00a0\tSELECT 1", true},           // Unicode white space is skipped
      {"selectivity", true},                 // a plain prefix test
      {"WITH x AS (SELECT 1) SELECT * FROM x", true},
      {"with x as (select 1) select * from x", true},
      {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", false},
      {"WITH x AS (SELECT 1) update t SET a = (SELECT * FROM x)", false},
      {"WITH x AS (DELETE FROM t RETURNING 1) SELECT 1", true},  // not valid SQLite; parentheses hide it
      {"WITH \"insert\" AS (SELECT 1) SELECT * FROM \"insert\"", true},
      {"/* c */ SELECT 1", false},
      {"-- c\nSELECT 1", false},
      {"SEL", false},
      {"INSERT INTO t VALUES (1)", false},
      {"PRAGMA optimize", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isReadStatement(c.sql), c.read) << c.sql;
}

TEST(LockRetry, ScheduleAndGivingUp) {
  std::vector<int64_t> waits;
  // The recorder takes the place of real sleeping, so the test sees the planned waits without
  // spending over seven seconds on them.
  auto old = setLockRetrySleep([&](std::chrono::milliseconds d) { waits.push_back(d.count()); });
  int runs = 0;
  Status st = baseLockRetry(
      [&](int attempt) -> Status {
        // Attempts are numbered from 1, and the operation is told its own number.
        EXPECT_EQ(attempt, ++runs);
        return fail("step: database is locked (" + std::to_string(attempt) + ")");
      },
      kLockRetries);
  ASSERT_FALSE(st);
  // One first run and twelve retries; the error that comes back is that of the last run, hence the
  // 13 in its text.
  EXPECT_EQ(runs, 13);
  EXPECT_EQ(st.error().message(), "step: database is locked (13)");
  // The first wait is 100 ms, not 50, because attempt 1 picks the second entry of the delay table.
  // From attempt 9 on the index is past its end and the last delay, 1000 ms, repeats.
  EXPECT_EQ(waits, (std::vector<int64_t>{100, 150, 200, 300, 400, 500, 700, 1000, 1000, 1000, 1000, 1000}));
  int64_t total = 0;
  for (auto w : waits) total += w;
  EXPECT_EQ(total, 7350);

  waits.clear();
  runs = 0;
  // The other lock message is retried as well, and the first success ends the loop: two failures,
  // then the third run returns ok.
  st = baseLockRetry([&](int) -> Status { return ++runs < 3 ? fail("table is locked") : ok(); }, kLockRetries);
  EXPECT_TRUE(st);
  EXPECT_EQ(runs, 3);

  runs = 0;
  st = baseLockRetry([&](int) -> Status {
    ++runs;
    return fail("disk I/O error");
  }, kLockRetries);
  EXPECT_EQ(runs, 1) << "other failures are not retried";
  setLockRetrySleep(old);
}

TEST(BaseAppConfigDefaults, ZeroAndNegativeBecomeDefaults) {
  BaseAppConfig zero;
  // A negative limit is treated like an unset one and replaced by the default.
  zero.DataMaxOpenConns = -1;
  auto app = BaseApp::New(zero);
  EXPECT_EQ(app->config().DataMaxOpenConns, 120);
  EXPECT_EQ(app->config().DataMaxIdleConns, 15);
  EXPECT_EQ(app->config().AuxMaxOpenConns, 20);
  EXPECT_EQ(app->config().AuxMaxIdleConns, 3);
  EXPECT_EQ(app->config().QueryTimeout, std::chrono::seconds(30));
  BaseAppConfig ones;
  // One is the smallest limit that is kept as given, so the defaults must not replace it.
  ones.DataMaxOpenConns = ones.DataMaxIdleConns = ones.AuxMaxOpenConns = ones.AuxMaxIdleConns = 1;
  auto app1 = BaseApp::New(ones);
  EXPECT_EQ(app1->config().DataMaxOpenConns, 1);
  EXPECT_EQ(app1->config().AuxMaxIdleConns, 1);
}

TEST(ReadPoolLimit, TheConfiguredLimitCappedByTheCores) {
  struct Case {
    int configured, cores, want;
  };
  // The cap is twice the cores but at least 4: 8 cores give 16, while 0 cores count as one and
  // give 4. A smaller configured limit wins, as 20 does against 32, and a configured 0 takes the
  // cap itself, 8 on 4 cores.
  for (const Case& c : std::vector<Case>{
           {120, 2, 4}, {120, 1, 4}, {120, 0, 4}, {120, 8, 16}, {20, 16, 20}, {1, 8, 1}, {3, 2, 3}, {0, 4, 8}}) {
    EXPECT_EQ(readPoolLimit(c.configured, c.cores), c.want) << c.configured << " on " << c.cores << " cores";
  }
}

TEST(Bootstrap, OpensBothDatabasesInWalMode) {
  TempDir dir;
  BaseAppConfig config;
  // Neither of the two nested directories exists yet, so Bootstrap has to create the whole path.
  config.DataDir = (std::filesystem::path(dir.path()) / "nested" / "data").string();
  auto app = BaseApp::New(config);
  EXPECT_FALSE(app->IsBootstrapped());
  auto before = app->DB();
  ASSERT_FALSE(before);
  EXPECT_TRUE(is(before.error(), ErrDBNotOpen)) << "a closed database is an error, never a null handle";
  // HasTable has no way to report an error, so a closed database reads as a missing table.
  EXPECT_FALSE(app->HasTable("anything"));

  ASSERT_TRUE(app->Bootstrap());
  EXPECT_TRUE(app->IsBootstrapped());
  struct stat st {};
  ASSERT_EQ(::stat(config.DataDir.c_str(), &st), 0);
  // The mask keeps the permission bits, since st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  for (auto getter : {&App::ConcurrentDB, &App::AuxConcurrentDB}) {
    auto db = ((*app).*getter)();
    ASSERT_TRUE(db);
    auto mode = (*db)->NewQuery("PRAGMA journal_mode").Scalar();
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->toText(), "wal");
  }
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(config.DataDir) / "data.db"));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(config.DataDir) / "auxiliary.db"));

  ASSERT_TRUE(app->ResetBootstrapState());
  EXPECT_FALSE(app->IsBootstrapped());
  // Resetting drops the handles too, so the getters fail again as they did before Bootstrap.
  EXPECT_FALSE(app->NonconcurrentDB());
}

TEST(Bootstrap, AHandlerThatSkipsNextLeavesTheAppClosed) {
  TempDir dir;
  BaseAppConfig config;
  config.DataDir = dir.path();
  auto app = BaseApp::New(config);
  // The handler returns ok without calling Next, which ends the chain before the databases are
  // opened. A successful Bootstrap therefore does not prove that the app is open; IsBootstrapped
  // does.
  app->OnBootstrap().BindFunc([](BootstrapEvent&) { return ok(); });
  EXPECT_TRUE(app->Bootstrap());
  EXPECT_FALSE(app->IsBootstrapped());
}

TEST(Bootstrap, UnwritableDataDirectoryFails) {
  BaseAppConfig config;
  // The proc file system refuses new directories even to root, so this fails whichever user runs
  // the test.
  config.DataDir = "/proc/qs-cannot-exist/data";
  auto app = BaseApp::New(config);
  EXPECT_FALSE(app->Bootstrap());
  EXPECT_FALSE(app->IsBootstrapped());
}

TEST(Bootstrap, ADamagedDatabaseIsNamed) {
  for (const std::string file : {"data.db", "auxiliary.db"}) {
    SCOPED_TRACE(file);
    TempDir dir;
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // Bootstrap reads them. They lack the SQLite header, and opening alone would not notice: the
    // probing SELECT in openPair fails and adds the path to the error.
    std::ofstream(std::filesystem::path(dir.path()) / file) << std::string(8192, 'x');
    BaseAppConfig config;
    config.DataDir = dir.path();
    auto app = BaseApp::New(config);
    auto st = app->Bootstrap();
    ASSERT_FALSE(st);
    const std::string& text = st.error().message();
    EXPECT_TRUE(text.starts_with("cannot open the database " + (std::filesystem::path(dir.path()) / file).string() +
                                 ": "))
        << text;
    EXPECT_TRUE(text.ends_with(": file is not a database")) << text;
  }
}

TEST_F(AppTest, TableQuestions) {
  // Table names are compared without regard to case, and views count as tables.
  EXPECT_TRUE(app->HasTable("DEMO"));
  ASSERT_TRUE((*app->DB())->NewQuery("CREATE VIEW demo_view AS SELECT id FROM demo").Execute());
  EXPECT_TRUE(app->HasTable("demo_view"));
  EXPECT_FALSE(app->HasTable("missing"));
  // The auxiliary database is a separate file with its own tables.
  EXPECT_FALSE(app->AuxHasTable("demo"));

  auto cols = app->TableColumns("demo");
  ASSERT_TRUE(cols);
  EXPECT_EQ(*cols, (std::vector<std::string>{"id", "title"}));
  // For a missing table TableColumns succeeds with an empty list, whereas TableInfo below turns
  // the same empty answer into an error.
  auto none = app->TableColumns("missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto info = app->TableInfo("demo");
  ASSERT_TRUE(info);
  ASSERT_EQ(info->size(), 2u);
  EXPECT_EQ((*info)[0].PK, 1);
  EXPECT_EQ((*info)[0].Type, "TEXT");
  EXPECT_TRUE((*info)[0].NotNull);
  // The default is kept as SQL text, so an empty string default is the two quote characters, not
  // an empty value.
  EXPECT_EQ((*info)[1].DefaultValue, std::optional<std::string>("''"));
  auto missing = app->TableInfo("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "empty table info probably due to invalid or missing table missing");

  ASSERT_TRUE((*app->DB())->NewQuery("CREATE INDEX idx_title ON demo (title)").Execute());
  auto indexes = app->TableIndexes("demo");
  ASSERT_TRUE(indexes);
  ASSERT_EQ(indexes->size(), 1u) << "the primary key's automatic index has no SQL";
  EXPECT_EQ(indexes->at("idx_title"), "CREATE INDEX idx_title ON demo (title)");

  // The backtick inside the name is doubled, which makes the whole text one identifier. No such
  // table exists, and IF EXISTS turns that into success.
  ASSERT_TRUE(app->DeleteTable("demo_view`; DROP TABLE demo; --"));
  EXPECT_TRUE(app->HasTable("demo")) << "a table name never becomes SQL";
  // SQLite refuses DROP TABLE on a view, so the view needs its own statement.
  ASSERT_TRUE((*app->DB())->NewQuery("DROP VIEW demo_view").Execute());
  ASSERT_TRUE(app->DeleteTable("demo"));
  EXPECT_FALSE(app->HasTable("demo"));
  // Success also means that the checkpoint after VACUUM was not blocked by another connection.
  EXPECT_TRUE(app->Vacuum());
  EXPECT_TRUE(app->AuxVacuum());
}

TEST_F(AppTest, TransactionsBindACopyAndRunAfterFunctions) {
  EXPECT_FALSE(app->IsTransactional());
  std::vector<std::string> order;
  Status st = app->RunInTransaction([&](App& tx) -> Status {
    EXPECT_TRUE(tx.IsTransactional());
    auto db = tx.DB();
    auto concurrent = tx.ConcurrentDB();
    // Both handles of the bound copy are the same transaction, so DB returns it directly; with two
    // different handles it would build a routing wrapper.
    EXPECT_EQ(db->get(), concurrent->get()) << "inside a transaction DB is the transaction itself";
    tx.TxInfo()->OnComplete([&](const std::optional<Error>& err) {
      order.push_back(err ? "first:" + err->message() : "first");
      return ok();
    });
    tx.TxInfo()->OnComplete([&, info = tx.TxInfo()](const std::optional<Error>&) {
      order.push_back("second");
      // Registered while the functions run: no lock is held, so this does
      // not wait on itself, and it runs after the others.
      info->OnComplete([&](const std::optional<Error>&) {
        order.push_back("third");
        return ok();
      });
      return ok();
    });
    QS_TRY(tx.Save(demo("a1", "one")));
    // A nested call joins the same transaction.
    return tx.RunInTransaction([&](App& inner) -> Status {
      // The nested call gets the very same app, with no second copy, savepoint or commit of its
      // own.
      EXPECT_EQ(&inner, &tx);
      return inner.Save(demo("a2", "two"));
    });
  });
  ASSERT_TRUE(st) << st.error().message();
  // The first two run in one round in the order they were registered; the third, added during that
  // round, waits for the next.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(countRows(), 2);
}

TEST_F(AppTest, IgnoredInnerFailureStillCommits) {
  Status st = app->RunInTransaction([&](App& tx) -> Status {
    QS_TRY(tx.Save(demo("b1")));
    // The inner failure is just a returned value. Since a nested call has no savepoint, the outer
    // function decides, and its ok commits whatever was written before, here b1.
    Status inner = tx.RunInTransaction([](App&) -> Status { return fail("inner failed"); });
    EXPECT_FALSE(inner);
    return ok();
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(countRows(), 1);
}

TEST_F(AppTest, AfterFunctionFailureAfterCommitIsReported) {
  Status st = app->RunInTransaction([&](App& tx) -> Status {
    // After functions run once the commit is done, so their failure can be reported but cannot
    // undo the data. A caller must not take this error as proof of a rollback.
    tx.TxInfo()->OnComplete([](const std::optional<Error>&) -> Status { return fail("after failed"); });
    return tx.Save(demo("c1"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "transaction afterFunc errors: after failed");
  EXPECT_EQ(countRows(), 1) << "the data stays committed";
}

TEST_F(AppTest, RollbackPassesTheErrorToAfterFunctions) {
  std::optional<Error> seen;
  Status st = app->RunInTransaction([&](App& tx) -> Status {
    tx.TxInfo()->OnComplete([&](const std::optional<Error>& err) {
      // After functions run on a rollback as well, and the error they receive is how they tell it
      // from a commit.
      seen = err;
      return ok();
    });
    QS_TRY(tx.Save(demo("d1")));
    // The row is already written inside the transaction at this point, so the count of 0 below
    // shows that it was rolled back.
    return fail("boom");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "boom");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->message(), "boom");
  EXPECT_EQ(countRows(), 0);
}

TEST_F(AppTest, ModelQueryReadsRows) {
  ASSERT_TRUE(app->Save(demo("q1", "first")));
  auto q = app->ModelQuery(DemoModel{});
  ASSERT_TRUE(q);
  auto row = q->Where(sqldb::HashExp({{"id", "q1"}})).One();
  ASSERT_TRUE(row);
  DemoModel loaded;
  // ScanRow ends with PostScan, after which the model no longer counts as new.
  ASSERT_TRUE(loaded.ScanRow(*row));
  EXPECT_EQ(loaded.title, "first");
  EXPECT_FALSE(loaded.IsNew());
  auto none = app->ModelQuery(DemoModel{})->Where(sqldb::HashExp({{"id", "none"}})).One();
  ASSERT_FALSE(none);
  // Callers can tell a missing row from a real failure by comparing with ErrNoRows.
  EXPECT_TRUE(is(none.error(), sqldb::ErrNoRows));
  EXPECT_EQ(none.error().message(), "sql: no rows in result set") << "no rows is returned unwrapped";
}

}  // namespace
}  // namespace qs::core

namespace qs::core {
namespace {

TEST_F(AppTest, RestartRunsTerminateHooksAndRebootstrapsWhenExecFails) {
  std::vector<std::string> execArgs;
  // A real exec would replace the test process and not return on success; this one records its
  // arguments and fails, which drives Restart into its recovery path.
  auto old = setExecFunc([&](const std::string& path, const std::vector<std::string>& argv) -> Status {
    EXPECT_FALSE(path.empty());
    execArgs = argv;
    return fail("exec refused");
  });
  setProcessStart({"tavix-backend", "serve"}, "/");
  bool restarting = false;
  app->OnTerminate().BindFunc([&](TerminateEvent& e) {
    restarting = e.IsRestart;
    // Next passes the event on, so the handler observes the restart without cutting the chain
    // short.
    return e.Next();
  });
  Status st = app->Restart();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exec refused");
  EXPECT_TRUE(restarting);
  EXPECT_EQ(execArgs, (std::vector<std::string>{"tavix-backend", "serve"}));
  EXPECT_TRUE(app->IsBootstrapped()) << "a failed replacement bootstraps the app again";
  setExecFunc(old);
}

TEST(BaseAppJobs, DatabaseMaintenanceIsScheduled) {
  // The app is never bootstrapped here, so the job must be registered when the app is made.
  auto app = BaseApp::New({});
  auto jobs = app->Cron().Jobs();
  auto job = std::find_if(jobs.begin(), jobs.end(), [](const auto& j) { return j->Id() == "__qsDBOptimize__"; });
  ASSERT_NE(job, jobs.end());
  // Minute 0 of hour 0, every day: once daily at midnight.
  EXPECT_EQ((*job)->Expression(), "0 0 * * *");
}

}  // namespace
}  // namespace qs::core
