/*
 * Runs the query builder against SQLite databases on disk and checks what comes back: rows, error
 * kinds and texts, and the database's own counters of connections, prepared statements and
 * finished writes. The tests get a database from the fixture's open(), run plain setup statements
 * through exec(), and then build the query under test, mostly asserting success before they read a
 * result. Some pools are cut down to one connection so that caching, locking and counting can be
 * predicted. LockedTest differs in that it starts with a transaction already holding the write
 * lock.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <thread>
#include <vector>

#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/test_scratch_dir.h"

namespace qs::sqldb {
namespace {

using namespace std::chrono_literals;

// The recursive part has no WHERE, so the count never finishes. Run it only with a deadline or a
// stop token, or the test hangs.
constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

class DBQueryTest : public testing::DBTest {};

TEST_F(DBQueryTest, OpeningConnectsNothing) {
  auto db = open();
  EXPECT_EQ(db->openConnections(), 0);
  // The missing file shows that open() leaves the disk alone; the file appears with the first
  // statement.
  EXPECT_FALSE(std::filesystem::exists(db->path()));
  ASSERT_TRUE(db->NewQuery("SELECT 1").Scalar().has_value());
  // The connection stays open in the pool after its statement, so the count is 1 and not back at
  // 0.
  EXPECT_EQ(db->openConnections(), 1);
}

TEST_F(DBQueryTest, CrudRoundTripKeepsEveryKind) {
  auto db = open();
  ASSERT_TRUE(db->CreateTable("items", {{"id", "INTEGER PRIMARY KEY"},
                                        {"n", "INTEGER"},
                                        {"r", "REAL"},
                                        {"t", "TEXT"},
                                        {"b", "BLOB"},
                                        {"z", "TEXT"}})
                  .Execute()
                  .has_value());

  // The length is passed because the bytes start with a NUL: built from the pointer alone, the
  // string would be empty.
  const Blob blob{std::string("\0\x01\xff'x", 5)};
  // Holds both quote characters, a placeholder spelled like a generated one, the column quoting
  // marks and a two-byte UTF-8 character. Any of them would come back altered if values were
  // pasted into the SQL text and rewritten with it.
  const std::string text = "it's \"quoted\" {:p0} [[x]] \xc3\xa9";
  auto inserted = db->Insert("items", {{"n", -7}, {"r", 2.5}, {"t", text}, {"b", blob}, {"z", nullptr}}).Execute();
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  EXPECT_EQ(inserted->rowsAffected, 1);
  // id is left out and is an INTEGER PRIMARY KEY, so SQLite numbers the rows itself: 1 here and 2
  // for the next insert, which the lookups below rely on.
  EXPECT_EQ(inserted->lastInsertId, 1);
  ASSERT_TRUE(db->Insert("items", {{"b", Blob{}}, {"t", ""}}).Execute().has_value());

  auto row = db->Select().From("items").Where(HashExp({{"id", 1}})).One();
  ASSERT_TRUE(row.has_value()) << row.error().message();
  // Select() without columns yields them all in table order, not in the order the insert named
  // them.
  EXPECT_EQ(row->columns(), (std::vector<std::string>{"id", "n", "r", "t", "b", "z"}));
  EXPECT_EQ((*row)["n"], Value(-7));
  EXPECT_EQ((*row)["r"], Value(2.5));
  EXPECT_EQ((*row)["t"], Value(text));
  EXPECT_EQ((*row)["b"], Value(blob));
  EXPECT_TRUE((*row)["z"].isNull());

  auto empty = db->Select({"b", "t"}).From("items").Where(HashExp({{"id", 2}})).One();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)["b"].isBlob());  // a zero-length blob is not NULL
  EXPECT_EQ((*empty)["t"], Value(""));

  // The SET values and the WHERE value become parameters of one statement. If their generated
  // names clashed, the wrong row would match or the wrong value would be stored.
  auto updated = db->Update("items", {{"t", "new"}, {"z", 1}}, HashExp({{"id", 1}})).Execute();
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_EQ(updated->rowsAffected, 1);
  auto t = db->Select({"t"}).From("items").Where(HashExp({{"id", 1}})).Scalar();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, Value("new"));

  // Row 1 exists, so the conflict on id turns the insert into an update; the count of 2 below
  // shows that no row was added.
  auto upserted = db->Upsert("items", {{"id", 1}, {"t", "up"}}, {"id"}).Execute();
  ASSERT_TRUE(upserted.has_value()) << upserted.error().message();
  EXPECT_EQ(db->Select({"t"}).From("items").Where(HashExp({{"id", 1}})).Scalar().value(), Value("up"));
  EXPECT_EQ(db->Select({"COUNT(*)"}).From("items").Scalar().value(), Value(2));

  auto deleted = db->Delete("items", HashExp({{"id", 1}})).Execute();
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->rowsAffected, 1);
  // One() treats an empty result as an error, so callers tell "no such row" from other failures by
  // ErrNoRows.
  auto missing = db->Select().From("items").Where(HashExp({{"id", 1}})).One();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is(missing.error(), ErrNoRows));

  // A statement that changes nothing does not report the last change.
  auto created = db->NewQuery("CREATE TABLE other (x)").Execute();
  ASSERT_TRUE(created.has_value());
  // The DELETE before it changed one row, so a count carried over would read 1.
  EXPECT_EQ(created->rowsAffected, 0);
}

// The steps build on each other: each rename decides the names that later statements must use, so
// they can't be reordered freely.
TEST_F(DBQueryTest, SchemaStatements) {
  auto db = open();
  ASSERT_TRUE(db->CreateTable("a", {{"x", "TEXT"}}, "STRICT").Execute().has_value());
  ASSERT_TRUE(db->AddColumn("a", "y", "INTEGER DEFAULT 3").Execute().has_value());
  ASSERT_TRUE(db->RenameColumn("a", "x", "w").Execute().has_value());
  ASSERT_TRUE(db->CreateUniqueIndex("a", "idx_a_w", {"w", "y DESC"}).Execute().has_value());
  ASSERT_TRUE(db->Insert("a", {{"w", "v"}}).Execute().has_value());
  // Neither insert sets y, so both rows are ("v", 3) through the column default. Without that
  // default y would be NULL, and SQLite's unique indexes let rows with NULL repeat.
  EXPECT_FALSE(db->Insert("a", {{"w", "v"}}).Execute().has_value());  // the unique index holds
  ASSERT_TRUE(db->DropIndex("a", "idx_a_w").Execute().has_value());
  ASSERT_TRUE(db->CreateIndex("a", "idx_a_y", {"y"}).Execute().has_value());
  ASSERT_TRUE(db->RenameTable("a", "b").Execute().has_value());
  auto row = db->Select().From("b").One();
  ASSERT_TRUE(row.has_value()) << row.error().message();
  EXPECT_EQ(row->columns(), (std::vector<std::string>{"w", "y"}));
  EXPECT_EQ((*row)["y"], Value(3));
  // The index was created on table a and is still there after the rename to b. It has to go first,
  // as SQLite refuses to drop a column that an index uses.
  ASSERT_TRUE(db->DropIndex("b", "idx_a_y").Execute().has_value());
  ASSERT_TRUE(db->DropColumn("b", "y").Execute().has_value());
  ASSERT_TRUE(db->TruncateTable("b").Execute().has_value());
  // Truncating removes the rows but keeps the table, so counting still works; after DropTable the
  // same table can't be read at all.
  EXPECT_EQ(db->Select({"COUNT(*)"}).From("b").Scalar().value(), Value(0));
  ASSERT_TRUE(db->DropTable("b").Execute().has_value());
  EXPECT_FALSE(db->Select().From("b").All().has_value());
}

TEST_F(DBQueryTest, ParametersMustBeBound) {
  auto db = open();
  // The surplus "extra" is ignored, while the unbound b stops the query before it runs, where
  // SQLite itself would read it as NULL.
  auto r = db->NewQuery("SELECT {:a}, {:b}").Bind("a", 1).Bind("extra", 2).One();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "missing parameter \"b\"");

  // One binding serves both uses of a, giving 20 + 20 = 40.
  auto twice = db->NewQuery("SELECT {:a} + {:a}, {:b}").Bind({{"a", 20}, {"b", "x"}, {"unused", 0}}).One();
  ASSERT_TRUE(twice.has_value()) << twice.error().message();
  EXPECT_EQ(twice->at(0), Value(40));
  EXPECT_EQ(twice->at(1), Value("x"));

  // Later bindings replace earlier ones of the same name and keep the rest.
  auto merged = db->NewQuery("SELECT {:a}, {:b}, {:c}").Bind({{"a", 1}, {"b", 2}}).Bind({{"b", 3}, {"c", 4}}).One();
  ASSERT_TRUE(merged.has_value()) << merged.error().message();
  EXPECT_EQ(merged->values(), (std::vector<Value>{Value(1), Value(3), Value(4)}));

  // Placeholders written directly bind by their names.
  auto direct = db->NewQuery("SELECT :b, $a, @b").Bind({{"a", 1}, {"b", 2}}).One();
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  // The names are bound without their prefix, so b fills both :b and @b, and the values follow the
  // order of the select list.
  EXPECT_EQ(direct->values(), (std::vector<Value>{Value(2), Value(1), Value(2)}));
  // The ?:x inside the string literal is text. Taken for a placeholder, it would make the query
  // fail for a missing parameter.
  auto quoted = db->NewQuery("SELECT '?:x', {:a}").Bind("a", 7).One();
  ASSERT_TRUE(quoted.has_value()) << quoted.error().message();
  EXPECT_EQ(quoted->at(1), Value(7));
}

TEST_F(DBQueryTest, ParametersBoundInOrderFollowTheNamesFirstUse) {
  auto db = open();
  // A name used twice is one value; the order is that of first use.
  auto r = db->NewQuery("SELECT {:b}, {:a}, {:b} + 1").BindInOrder({Value(1), Value("x")}).One();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // First use puts b before a, so b = 1 and a = "x"; the third column reuses b and gives 1 + 1 =
  // 2.
  EXPECT_EQ(r->values(), (std::vector<Value>{Value(1), Value("x"), Value(2)}));

  // The second statement of a text takes its values by the text's numbering.
  exec(*db, "CREATE TABLE t (v, w)");
  auto two = db->NewQuery("INSERT INTO t VALUES ({:p}, {:q}); INSERT INTO t VALUES ({:r}, {:p})")
                 .BindInOrder({Value(1), Value(2), Value(3)})
                 .Execute();
  // Over the whole text p, q and r are numbered 1, 2 and 3, so the second insert stores (3, 1).
  // Numbering that restarted with each statement would store (1, 2) there.
  ASSERT_TRUE(two.has_value()) << two.error().message();
  auto rows = db->NewQuery("SELECT v, w FROM t ORDER BY v").All();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].values(), (std::vector<Value>{Value(1), Value(2)}));
  EXPECT_EQ((*rows)[1].values(), (std::vector<Value>{Value(3), Value(1)}));

  struct Case {
    std::string sql;
    std::vector<Value> values;
    std::string error;
  };
  // Too few values, too many, and a text that mixes placeholder styles. The last one has as many
  // values as names, so only the style can be what refuses it.
  const std::vector<Case> refused{
      {"SELECT {:a}, {:b}", {Value(1)}, "the statement takes 2 parameters, 1 were given"},
      {"SELECT {:a}", {Value(1), Value(2)}, "the statement takes 1 parameters, 2 were given"},
      {"SELECT {:a}, :b", {Value(1), Value(2)},
       "parameters bound by position need a text whose placeholders are all {:name}"},
  };
  for (const Case& c : refused) {
    auto got = db->NewQuery(c.sql).BindInOrder(c.values).One();
    ASSERT_FALSE(got.has_value()) << c.sql;
    EXPECT_EQ(got.error().message(), c.error) << c.sql;
  }
}

TEST_F(DBQueryTest, SingleStatementRefusesAnyFurtherStatement) {
  auto db = open();
  exec(*db, "CREATE TABLE t (v TEXT)");
  // Embedded text that closes the outer statement early runs nothing.
  auto r = db->NewQuery("CREATE VIEW w AS SELECT * FROM (SELECT 1); DROP TABLE t; SELECT (1)").SingleStatement().Execute();
  // The text splits into three statements, because the parenthesis opened for the view is closed
  // early by the embedded part.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "the statement text holds more than one statement");
  EXPECT_TRUE(db->Select().From("t").All().has_value()) << "the table is still there";
  // The refusal has to come before anything runs: executing the first statement and then failing
  // would leave w behind.
  EXPECT_FALSE(db->Select().From("w").All().has_value()) << "the view was not created either";
  EXPECT_TRUE(db->NewQuery("SELECT 1;  ").SingleStatement().One().has_value()) << "a trailing separator is fine";
}

TEST_F(DBQueryTest, LikeMatchesWildcardsLiterally) {
  auto db = open();
  exec(*db, "CREATE TABLE t (v TEXT)");
  exec(*db, "INSERT INTO t VALUES ('100%'), ('1000'), ('a_b'), ('axb'), ('c\\d')");
  // Dereferences the Scalar() result unchecked, so it suits only conditions that build valid SQL;
  // COUNT(*) always yields a row.
  auto count = [&](ExprPtr e) { return db->Select({"COUNT(*)"}).From("t").Where(std::move(e)).Scalar()->toInt(); };
  // The value becomes the pattern %0\%%, which matches only '100%'. With the inner % unescaped,
  // '1000' would match too and the count would be 2.
  EXPECT_EQ(count(Like("v", "0%")), 1);
  // An unescaped underscore stands for any character and would also match 'axb'.
  EXPECT_EQ(count(Like("v", "a_b")), 1);
  EXPECT_EQ(count(Like("v", "c\\d")), 1);
  // Without the left wildcard the pattern is 10%, a prefix match that finds '100%' and '1000'.
  EXPECT_EQ(count(Like("v", "10", false, true)), 2);
  EXPECT_EQ(count(In("v", {"axb", "a_b", "none"})), 2);
}

TEST_F(DBQueryTest, EveryConnectionRunsTheSetup) {
  auto db = open();
  // Two connections at once: the second one is fresh too.
  auto tx = db->Begin();
  ASSERT_TRUE(tx.has_value());
  // The open transaction keeps its connection, so the queries on db need another one. Both are
  // Builders, which lets one loop check them.
  for (auto* b : std::vector<Builder*>{db.get(), tx->get()}) {
    EXPECT_EQ(b->NewQuery("PRAGMA journal_mode").Scalar().value(), Value("wal"));
    // WAL mode is recorded in the database file, but settings like this one belong to a
    // connection: one that skipped the setup could show SQLite's defaults.
    EXPECT_EQ(b->NewQuery("PRAGMA foreign_keys").Scalar().value(), Value(1));
    // SQLite reads a negative cache_size as an amount in KiB and a positive one as a number of
    // pages.
    EXPECT_EQ(b->NewQuery("PRAGMA cache_size").Scalar().value(), Value(-32000));
    EXPECT_EQ(b->NewQuery("PRAGMA synchronous").Scalar().value(), Value(1));
    EXPECT_EQ(b->NewQuery("PRAGMA temp_store").Scalar().value(), Value(2));
    EXPECT_EQ(b->NewQuery("PRAGMA journal_size_limit").Scalar().value(), Value(200000000));
  }
  EXPECT_EQ(db->openConnections(), 2);
}

OpenOptions readOnlyOptions() {
  OpenOptions options;
  options.readOnly = true;
  return options;
}

TEST_F(DBQueryTest, AReadOnlyDatabaseIsNeverCreatedNorChanged) {
  // Opening succeeds even though the file is absent, since nothing connects yet; the first
  // statement is what fails.
  auto missing = DB::Open(dir_.file("missing.db"), readOnlyOptions());
  ASSERT_TRUE(missing);
  EXPECT_FALSE((*missing)->NewQuery("SELECT 1").Execute());
  EXPECT_FALSE(std::filesystem::exists(dir_.file("missing.db")));

  auto writable = open("kept.db");
  exec(*writable, "CREATE TABLE t (a INTEGER)");
  exec(*writable, "INSERT INTO t VALUES (1)");
  // Ends the writable handle's use of the file before the read-only one opens it.
  ASSERT_TRUE(writable->Close());
  auto ro = DB::Open(dir_.file("kept.db"), readOnlyOptions());
  ASSERT_TRUE(ro);
  auto count = (*ro)->NewQuery("SELECT COUNT(*) FROM t").Scalar();
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(count->toInt(), 1);
  EXPECT_FALSE((*ro)->NewQuery("INSERT INTO t VALUES (2)").Execute());
  // Counted again because an error alone wouldn't prove that the row stayed out.
  EXPECT_EQ((*ro)->NewQuery("SELECT COUNT(*) FROM t").Scalar()->toInt(), 1);
}

TEST_F(DBQueryTest, FailingSetupFailsTheStatement) {
  auto db = open("data.db", {.maxOpenConns = 2, .maxIdleConns = 2}, {"PRAGMA nonsense syntax here"});
  auto r = db->NewQuery("SELECT 1").Scalar();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(as<SqliteError>(r.error()), nullptr);
  // A connection whose setup failed must not stay in the pool, where a later statement could run
  // on it half configured.
  EXPECT_EQ(db->openConnections(), 0);
}

TEST_F(DBQueryTest, StatementsAreCachedPerConnection) {
  // The single connection sends every statement through the same cache, which the last argument
  // limits to two entries.
  auto db = open("data.db", {.maxOpenConns = 1, .maxIdleConns = 1}, testing::appSetup(), 2);
  exec(*db, "CREATE TABLE t (x INTEGER)");
  const int64_t base = db->statementsPrepared();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(db->Insert("t", {{"x", i}}).Execute().has_value());
  }
  // The 50 inserts differ only in the bound value, so their SQL text is the same and one prepare
  // serves them all.
  EXPECT_EQ(db->statementsPrepared(), base + 1);
  EXPECT_EQ(db->Select({"SUM(x)"}).From("t").Scalar().value(), Value(49 * 50 / 2));

  // Three texts cycling through a cache of two: each use prepares again.
  const int64_t before = db->statementsPrepared();
  for (int i = 0; i < 3; ++i) {
    for (const char* sql : {"SELECT 1", "SELECT 2", "SELECT 3"}) ASSERT_TRUE(db->NewQuery(sql).Scalar().has_value());
  }
  // 3 rounds of 3 texts make 9. With the oldest entry evicted first, preparing SELECT 3 pushes out
  // SELECT 1 just before it is needed again.
  EXPECT_EQ(db->statementsPrepared(), before + 9);
}

// A check that read elsewhere compares the count with the one it took
// before reading: each write must move it once it is over (and not
// before), reads and writes that change nothing must not.
TEST_F(DBQueryTest, WritesEndedCountsEachWriteOnceItIsOver) {
  auto db = open("data.db", {.maxOpenConns = 1, .maxIdleConns = 1});
  exec(*db, "CREATE TABLE t (x INTEGER)");
  // added is how far writesEnded() must move while run executes. An ASSERT_ inside run leaves only
  // that lambda, so the loop goes on to the next case.
  struct Case {
    const char* name;
    std::function<void()> run;
    int64_t added;
  };
  const std::vector<Case> cases = {
      {"a read", [&] { ASSERT_TRUE(db->Select({"COUNT(*)"}).From("t").Scalar().has_value()); }, 0},
      {"an insert outside a transaction", [&] { exec(*db, "INSERT INTO t VALUES (1)"); }, 1},
      {"an update that matches no row", [&] { exec(*db, "UPDATE t SET x = 2 WHERE x = 99"); }, 0},
      {"a transaction of two inserts, counted at its commit",
       [&] {
         // This transaction occupies the only connection, so each case must end what it begins, or
         // the next statement would find none free.
         auto tx = db->Begin();
         ASSERT_TRUE(tx.has_value());
         const int64_t before = db->writesEnded();
         ASSERT_TRUE((*tx)->NewQuery("INSERT INTO t VALUES (2)").Execute().has_value());
         ASSERT_TRUE((*tx)->NewQuery("INSERT INTO t VALUES (3)").Execute().has_value());
         EXPECT_EQ(db->writesEnded(), before);
         ASSERT_TRUE((*tx)->Commit().has_value());
       },
       1},
      {"a rolled-back transaction that wrote",
       [&] {
         // A rollback counts as well: the counter tells that a write is over, not that its data
         // was kept.
         auto tx = db->Begin();
         ASSERT_TRUE(tx.has_value());
         ASSERT_TRUE((*tx)->NewQuery("INSERT INTO t VALUES (4)").Execute().has_value());
         ASSERT_TRUE((*tx)->Rollback().has_value());
       },
       1},
      {"a transaction that only read",
       [&] {
         auto tx = db->Begin();
         ASSERT_TRUE(tx.has_value());
         ASSERT_TRUE((*tx)->NewQuery("SELECT COUNT(*) FROM t").Scalar().has_value());
         ASSERT_TRUE((*tx)->Commit().has_value());
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so the expected difference doesn't depend on the cases before it.
    const int64_t before = db->writesEnded();
    c.run();
    EXPECT_EQ(db->writesEnded(), before + c.added);
  }
}

TEST_F(DBQueryTest, CachedStatementsFollowSchemaChanges) {
  auto db = open("data.db", {.maxOpenConns = 1, .maxIdleConns = 1});
  // Repeats exactly the same text, so that each call can meet a statement cached by an earlier
  // one.
  auto selectAll = [&] { return db->NewQuery("SELECT * FROM later").All(); };
  auto failed = selectAll();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "no such table: later");
  ASSERT_EQ(as<SqliteError>(failed.error())->code, SQLITE_ERROR);

  exec(*db, "CREATE TABLE later (a)");
  exec(*db, "INSERT INTO later VALUES (1)");
  // The earlier failure for this text must not stick once the table exists.
  ASSERT_TRUE(selectAll().has_value());
  exec(*db, "ALTER TABLE later ADD COLUMN b DEFAULT 'x'");
  auto rows = selectAll();
  ASSERT_TRUE(rows.has_value());
  // The column names have to be read from the statement as SQLite prepared it again; names
  // remembered from the first run would lack b.
  EXPECT_EQ((*rows)[0].columns(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(DBQueryTest, ExecuteRunsEveryStatementOfTheText) {
  auto db = open();
  // The inserts can't be prepared until the CREATE statements before them have run, so the text
  // must be prepared and executed one statement at a time. The bindings span all of it: v is used
  // by both inserts.
  auto r = db->NewQuery(
                 "CREATE TABLE a (x);\n"
                 "CREATE TABLE b (y);\n"
                 "INSERT INTO a VALUES ({:v}); INSERT INTO b VALUES ({:w}), ({:v});\n"
                 "-- done\n")
               .Bind({{"v", 1}, {"w", "two"}})
               .Execute();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // This is the count of the last insert, which adds two rows to b; a total over the text would be
  // 3. The trailing comment holds no statement and leaves the result alone.
  EXPECT_EQ(r->rowsAffected, 2);
  EXPECT_EQ(db->NewQuery("SELECT group_concat(y) FROM b").Scalar().value(), Value("two,1"));
  EXPECT_EQ(db->NewQuery("SELECT x FROM a").Scalar().value(), Value(1));
}

TEST_F(DBQueryTest, DeadlineInterruptsALongStatement) {
  auto db = open();
  auto r = db->NewQuery(kEndless).WithTimeout(50ms).Scalar();
  ASSERT_FALSE(r.has_value());
  // The caller gets the deadline error instead of SQLite's interrupt code.
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().message();

  // The handler is gone afterwards: a long statement without deadline runs
  // to its end on the same connection.
  auto counted = db->NewQuery("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) "
                              "SELECT count(*) FROM c")
                     .Scalar();
  ASSERT_TRUE(counted.has_value()) << counted.error().message();
  EXPECT_EQ(*counted, Value(300000));
  // A second connection would mean that the interrupted statement never gave its own back.
  EXPECT_EQ(db->openConnections(), 1);
}

TEST_F(DBQueryTest, PassedDeadlineOrStopFailsBeforeStarting) {
  auto db = open();
  exec(*db, "CREATE TABLE t (x)");
  // The deadline lies 1 ms in the past, so the outcome doesn't hang on how fast the test runs.
  auto late = db->NewQuery("INSERT INTO t VALUES (1)").WithDeadline(std::chrono::steady_clock::now() - 1ms).Execute();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(is(late.error(), ErrDeadlineExceeded));

  std::stop_source stop;
  stop.request_stop();
  auto stopped = db->NewQuery("INSERT INTO t VALUES (1)").WithStopToken(stop.get_token()).Execute();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(is(stopped.error(), ErrCanceled));
  // Zero rows show that neither insert was started, which the two errors alone wouldn't prove.
  EXPECT_EQ(db->NewQuery("SELECT COUNT(*) FROM t").Scalar().value(), Value(0));
}

TEST_F(DBQueryTest, StopTokenCancelsARunningStatement) {
  auto db = open();
  std::stop_source stop;
  // The pause lets the statement get going first. Should the stop come earlier, the check before
  // the start gives the same ErrCanceled. The jthread joins when destroyed, before the stop source
  // it refers to, as that was declared first.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto r = db->NewQuery(kEndless).WithStopToken(stop.get_token()).Scalar();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().message();
}

// Starts every test with a write lock held on data.db by an uncommitted insert, so that a second
// DB on the same file meets a locked database. The lock lasts until the test commits tx_ or the
// fixture is torn down.
class LockedTest : public testing::DBTest {
 protected:
  void SetUp() override {
    holder_ = open("data.db", {.maxOpenConns = 1, .maxIdleConns = 1});
    // The table must be created before Begin(), because the transaction then occupies the holder's
    // only connection.
    exec(*holder_, "CREATE TABLE t (x)");
    auto tx = holder_->Begin();
    ASSERT_TRUE(tx.has_value());
    tx_ = *tx;
    ASSERT_TRUE(tx_->NewQuery("INSERT INTO t VALUES (1)").Execute().has_value());  // holds the write lock
  }
  // Members are destroyed in reverse order, so tx_ lets go of the transaction before holder_ goes.
  std::shared_ptr<DB> holder_;
  std::shared_ptr<Tx> tx_;
};

TEST_F(LockedTest, LockedDatabaseReportsSQLiteText) {
  // With a busy timeout of 0 the insert fails at once instead of waiting for the lock.
  auto other = open("data.db", {.maxOpenConns = 1, .maxIdleConns = 1}, testing::appSetup(0));
  auto r = other->NewQuery("INSERT INTO t VALUES (2)").Execute();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("database is locked"), std::string::npos) << r.error().message();
  const auto* detail = as<SqliteError>(r.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->code, SQLITE_BUSY);

  ASSERT_TRUE(tx_->Commit().has_value());
  // The same insert on the same handle now succeeds: the commit released the lock, and the earlier
  // failure left the handle usable.
  EXPECT_TRUE(other->NewQuery("INSERT INTO t VALUES (2)").Execute().has_value());
}

TEST_F(LockedTest, WaitingForALockEndsAtTheDeadline) {
  // A long busy timeout does not outlast the statement's deadline.
  auto other = open("data.db", {.maxOpenConns = 1, .maxIdleConns = 1}, testing::appSetup(60000));
  // The lock is never released here, so the 100 ms deadline has to cut short a wait of up to 60
  // seconds and be reported in place of "database is locked".
  auto r = other->NewQuery("INSERT INTO t VALUES (2)").WithTimeout(100ms).Execute();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().message();
}

TEST_F(DBQueryTest, TraceGetsTheStatementWithoutValues) {
  auto db = open();
  std::vector<std::pair<std::string, bool>> seen;
  db->SetTrace([&](const TraceEntry& e) {
    EXPECT_GE(e.duration.count(), 0);
    // The text is copied because the list is read long after the callback has returned.
    seen.emplace_back(std::string(e.sql), e.failed);
  });
  exec(*db, "CREATE TABLE secrets (v TEXT)");
  ASSERT_TRUE(db->Insert("secrets", {{"v", "hunter2"}}).Execute().has_value());
  ASSERT_TRUE(db->Select().From("secrets").One().has_value());
  EXPECT_FALSE(db->NewQuery("SELECT * FROM nowhere").All().has_value());
  // Without a trace function the next statement goes unrecorded, which keeps the count below at 4.
  db->SetTrace(nullptr);
  exec(*db, "SELECT 1");

  ASSERT_EQ(seen.size(), 4u);
  // The trace shows the text as the builder wrote it, with table and column marks still in place
  // and {:p0} where the value would be.
  EXPECT_EQ(seen[1], (std::pair<std::string, bool>{"INSERT INTO {{secrets}} ([[v]]) VALUES ({:p0})", false}));
  // One() ends its reading early through ErrStopRows, which must not be reported as a failure.
  EXPECT_EQ(seen[2], (std::pair<std::string, bool>{"SELECT * FROM {{secrets}}", false}));
  EXPECT_EQ(seen[3], (std::pair<std::string, bool>{"SELECT * FROM nowhere", true}));
  for (const auto& [sql, failed] : seen) EXPECT_EQ(sql.find("hunter2"), std::string::npos);
}

TEST_F(DBQueryTest, ExecHookWrapsEveryExecution) {
  auto db = open();
  exec(*db, "CREATE TABLE t (x)");
  exec(*db, "INSERT INTO t VALUES (1), (2)");
  int hookCalls = 0;
  // Runs the whole query twice per call; the hook's own return value becomes the result.
  auto twice = [&](Query& q, const std::function<Status()>& op) -> Status {
    ++hookCalls;
    EXPECT_EQ(q.SQL(), "SELECT x FROM t");
    QS_TRY(op());
    return op();
  };
  auto rows = db->NewQuery("SELECT x FROM t").WithExecHook(twice).All();
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 2u);  // a repeated run starts over
  auto column = db->NewQuery("SELECT x FROM t").WithExecHook(twice).Column();
  ASSERT_TRUE(column.has_value());
  // The values of the first run must be dropped before the second, or there would be 4.
  EXPECT_EQ(column->size(), 2u);
  // The hook is entered once for All() and once for Column(), however often it calls op.
  EXPECT_EQ(hookCalls, 2);

  int attempts = 0;
  // Stops at the first success. The table never exists, so all three attempts are used and the
  // last error is returned.
  auto retry = [&](Query&, const std::function<Status()>& op) -> Status {
    Status st;
    for (int i = 0; i < 3; ++i) {
      ++attempts;
      st = op();
      if (st) break;
    }
    return st;
  };
  auto failing = db->NewQuery("SELECT * FROM missing").WithExecHook(retry).One();
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(attempts, 3);
}

TEST_F(DBQueryTest, EachStopsAtTheCallbackError) {
  auto db = open();
  int seen = 0;
  Status st = db->NewQuery("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10) "
                           "SELECT x FROM c")
                  .Each([&](const Row& row) -> Status {
                    ++seen;
                    if (row.at(0).toInt() == 3) return fail("enough");
                    return ok();
                  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "enough");
  // The error at the third of ten rows ends the stepping, so the callback never sees row 4.
  EXPECT_EQ(seen, 3);
  // The connection is back in the pool even though the statement was left unfinished.
  EXPECT_EQ(db->idleConnections(), 1);
}

TEST_F(DBQueryTest, ClosedDatabaseRefusesStatements) {
  auto db = open();
  ASSERT_TRUE(db->NewQuery("SELECT 1").Scalar().has_value());
  // Built before Close() and run after it, so the refusal has to happen on execution, not when the
  // query is made.
  Query later = db->NewQuery("SELECT 1");
  ASSERT_TRUE(db->Close().has_value());
  EXPECT_EQ(db->openConnections(), 0);
  auto r = later.Scalar();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrDBClosed));
  EXPECT_FALSE(db->Begin().has_value());
}

}  // namespace
}  // namespace qs::sqldb
