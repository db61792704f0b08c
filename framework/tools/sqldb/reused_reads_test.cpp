#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/test_scratch_dir.h"

namespace qs::sqldb {
namespace {

// One connection with room for one prepared statement: a read that runs
// again must prepare its text again after another text took the room, so
// the count of statements prepared tells whether a read ran or was
// answered from the rows kept of its last run.
class ReusedReadTest : public testing::DBTest {
 protected:
  void SetUp() override {
    db_ = open("data.db", {.maxOpenConns = 1, .maxIdleConns = 1}, testing::appSetup(), 1);
    exec(*db_, "CREATE TABLE t (x INTEGER)");
    exec(*db_, "INSERT INTO t VALUES (1), (2), (3)");
  }

  Query count(int64_t above = 0) {
    return db_->NewQuery("SELECT COUNT(*) FROM t WHERE x > {:above}").Bind("above", above).ReuseWhileUnchanged();
  }
  // The count, and whether it ran (rather than was reused); another text
  // runs first, so a run must prepare the count again.
  std::pair<int64_t, bool> countNow(int64_t above = 0) {
    EXPECT_TRUE(db_->NewQuery("SELECT 0").Scalar().has_value());
    const int64_t before = db_->statementsPrepared();
    auto got = count(above).Scalar();
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return {got ? got->toInt() : -1, db_->statementsPrepared() != before};
  }

  std::shared_ptr<DB> db_;
};

TEST_F(ReusedReadTest, AnUnchangedDatabaseAnswersFromTheKeptRows) {
  EXPECT_EQ(countNow(), std::make_pair(int64_t{3}, true));
  EXPECT_EQ(countNow(), std::make_pair(int64_t{3}, false));
  // Other values are another read.
  EXPECT_EQ(countNow(1), std::make_pair(int64_t{2}, true));
  EXPECT_EQ(countNow(1), std::make_pair(int64_t{2}, false));
  EXPECT_EQ(countNow(), std::make_pair(int64_t{3}, false));
  // A read that did not ask for it always runs.
  ASSERT_TRUE(db_->NewQuery("SELECT 0").Scalar().has_value());
  const int64_t before = db_->statementsPrepared();
  EXPECT_EQ(db_->NewQuery("SELECT COUNT(*) FROM t WHERE x > {:above}").Bind("above", 0).Scalar()->toInt(), 3);
  EXPECT_EQ(db_->statementsPrepared(), before + 1);
}

// Every kind of change, by whoever makes it, is seen by the next read.
TEST_F(ReusedReadTest, EveryChangeIsSeenByTheNextRead) {
  auto other = open("data.db", {.maxOpenConns = 1, .maxIdleConns = 1});
  struct Case {
    const char* name;
    std::function<void()> change;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {"an insert through the same connection", [&] { exec(*db_, "INSERT INTO t VALUES (4)"); }, 4},
      {"a delete through another pool", [&] { exec(*other, "DELETE FROM t WHERE x = 4"); }, 3},
      {"a commit of another process",
       [&] {
         sqlite3* raw = nullptr;
         ASSERT_EQ(sqlite3_open(dir_.file("data.db").c_str(), &raw), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(raw, "INSERT INTO t VALUES (5), (6)", nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(raw);
       },
       5},
      {"the table made again through the same connection",
       [&] {
         auto tx = db_->Begin();
         ASSERT_TRUE(tx.has_value());
         exec(**tx, "DROP TABLE t");
         exec(**tx, "CREATE TABLE t (x INTEGER)");
         exec(**tx, "INSERT INTO t VALUES (7)");
         ASSERT_TRUE((*tx)->Commit().has_value());
       },
       1},
      {"a statement that wrote nothing (a write may have)", [&] { exec(*db_, "UPDATE t SET x = 1 WHERE x < 0"); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)countNow();  // kept before the change
    EXPECT_FALSE(countNow().second);
    c.change();
    EXPECT_EQ(countNow(), std::make_pair(c.expected, true));
    EXPECT_EQ(countNow(), std::make_pair(c.expected, false));
  }
}

TEST_F(ReusedReadTest, ATransactionReadsItsOwnRows) {
  EXPECT_EQ(countNow().first, 3);
  auto tx = db_->Begin();
  ASSERT_TRUE(tx.has_value());
  exec(**tx, "INSERT INTO t VALUES (4)");
  auto inside = (*tx)->NewQuery("SELECT COUNT(*) FROM t WHERE x > {:above}").Bind("above", 0).ReuseWhileUnchanged().Scalar();
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(inside->toInt(), 4);
  ASSERT_TRUE((*tx)->Rollback().has_value());
  tx->reset();
  EXPECT_EQ(countNow(), std::make_pair(int64_t{3}, true));
}

// A caller that reads one row must not leave a shorter result behind for
// one that reads them all; more rows than a few are not kept.
TEST_F(ReusedReadTest, KeepsWholeSmallResultsOnly) {
  auto rows = [&](const char* sql) { return db_->NewQuery(sql).ReuseWhileUnchanged(); };
  ASSERT_EQ(rows("SELECT x FROM t ORDER BY x").Scalar()->toInt(), 1);
  ASSERT_TRUE(db_->NewQuery("SELECT 0").Scalar().has_value());
  int64_t before = db_->statementsPrepared();
  auto all = rows("SELECT x FROM t ORDER BY x").Column();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<Value>{1, 2, 3}));
  EXPECT_EQ(db_->statementsPrepared(), before);

  exec(*db_, "INSERT INTO t VALUES (4), (5), (6)");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(db_->NewQuery("SELECT 0").Scalar().has_value());
    before = db_->statementsPrepared();
    auto many = rows("SELECT x FROM t ORDER BY x").Column();
    ASSERT_TRUE(many.has_value());
    EXPECT_EQ(many->size(), 6u);
    EXPECT_EQ(db_->statementsPrepared(), before + 1);
  }
}

}  // namespace
}  // namespace qs::sqldb
