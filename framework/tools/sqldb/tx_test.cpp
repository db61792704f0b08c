/*
 * Checks how a transaction starts, ends and shares its pool, on a real database file. Two pools
 * open the same file: the writer has a single connection, which a transaction occupies until it
 * ends, and the reader counts rows from outside and so sees only committed ones. Several tests end
 * with another write or transaction on the writer, which could not proceed if the connection had
 * not come back usable.
 */
#include <gtest/gtest.h>

#include <thread>

#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/test_scratch_dir.h"

namespace qs::sqldb {
namespace {

using namespace std::chrono_literals;

class TxTest : public testing::DBTest {
 protected:
  // One writer connection makes a leaked or stuck one visible at once, since nothing else in that
  // pool could serve the next statement.
  void SetUp() override {
    writer_ = open("data.db", {.maxOpenConns = 1, .maxIdleConns = 1});
    reader_ = open("data.db", {.maxOpenConns = 4, .maxIdleConns = 2});
    exec(*writer_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT UNIQUE)");
  }

  int64_t count() { return reader_->NewQuery("SELECT COUNT(*) FROM t").Scalar().value().toInt(); }

  std::shared_ptr<DB> writer_;
  std::shared_ptr<DB> reader_;
};

TEST_F(TxTest, CommitKeepsAndRollbackDiscards) {
  auto tx = writer_->Begin().value();
  ASSERT_TRUE(tx->Insert("t", {{"v", "a"}}).Execute().has_value());
  EXPECT_EQ(tx->Select({"COUNT(*)"}).From("t").Scalar().value(), Value(1));  // its own writes
  EXPECT_EQ(count(), 0);                                                     // others see the last commit
  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_TRUE(tx->finished());
  EXPECT_EQ(count(), 1);

  auto rolled = writer_->Begin().value();
  ASSERT_TRUE(rolled->Insert("t", {{"v", "b"}}).Execute().has_value());
  ASSERT_TRUE(rolled->Rollback().has_value());
  EXPECT_EQ(count(), 1);
}

// After the commit the transaction has no connection left, so a second commit, a rollback and a
// query all fail with the same error. The pool still counts one open and idle connection, so the
// failed calls neither took nor lost one.
TEST_F(TxTest, FinishedTransactionReportsTxDone) {
  auto tx = writer_->Begin().value();
  ASSERT_TRUE(tx->Commit().has_value());
  Status commit = tx->Commit();
  Status rollback = tx->Rollback();
  auto query = tx->NewQuery("SELECT 1").Execute();
  ASSERT_FALSE(commit.has_value());
  ASSERT_FALSE(rollback.has_value());
  ASSERT_FALSE(query.has_value());
  for (const Error& err : {commit.error(), rollback.error(), query.error()}) {
    EXPECT_TRUE(is(err, ErrTxDone)) << err.message();
  }
  EXPECT_EQ(writer_->openConnections(), 1);
  EXPECT_EQ(writer_->idleConnections(), 1);
}

TEST_F(TxTest, DestroyingAnOpenTransactionRollsBack) {
  {
    auto tx = writer_->Begin().value();
    ASSERT_TRUE(tx->Insert("t", {{"v", "a"}}).Execute().has_value());
  }
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(writer_->idleConnections(), 1);
  // The column is UNIQUE, so inserting 'a' again succeeds only if the first insert was really
  // undone.
  EXPECT_TRUE(writer_->Insert("t", {{"v", "a"}}).Execute().has_value());
}

TEST_F(TxTest, OpenTransactionHoldsTheSingleWriter) {
  auto tx = writer_->Begin().value();
  // The transaction holds the only connection, so this insert spends its 50ms waiting for one and
  // never reaches the database.
  auto blocked = writer_->Insert("t", {{"v", "outside"}}).WithTimeout(50ms).Execute();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(is(blocked.error(), ErrDeadlineExceeded));

  std::jthread later([&] { EXPECT_TRUE(writer_->Insert("t", {{"v", "outside"}}).Execute().has_value()); });
  // Gives the other thread time to start waiting for the connection while the transaction still
  // works on it.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tx->Insert("t", {{"v", "inside"}}).Execute().has_value());
  ASSERT_TRUE(tx->Commit().has_value());
  // The outside insert can finish only after the commit frees the connection, so it must be joined
  // before the rows are counted.
  later.join();
  EXPECT_EQ(count(), 2);
}

TEST_F(TxTest, CommitAfterSQLiteRolledBackFails) {
  auto tx = writer_->Begin().value();
  ASSERT_TRUE(tx->Insert("t", {{"v", "a"}}).Execute().has_value());
  // The conflict clause makes SQLite end the whole transaction.
  auto conflict = tx->NewQuery("INSERT OR ROLLBACK INTO t (v) VALUES ('a')").Execute();
  ASSERT_FALSE(conflict.has_value());
  EXPECT_FALSE(tx->finished());  // nobody told the Tx yet

  // The connection is no longer inside a transaction, so nothing is sent to SQLite: the commit
  // fails with the error remembered from the statement that ended it, and gives the connection
  // back.
  Status st = tx->Commit();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(is(st.error(), ErrTxRolledBack));
  EXPECT_FALSE(is(st.error(), ErrTxDone));
  EXPECT_EQ(st.error().message(), "transaction was rolled back by the database: UNIQUE constraint failed: t.v");
  EXPECT_TRUE(tx->finished());
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(writer_->Insert("t", {{"v", "b"}}).Execute().has_value());
}

// Unlike a commit, a rollback has already got what it asks for here, so it returns success without
// sending ROLLBACK.
TEST_F(TxTest, RollbackAfterSQLiteRolledBackSucceeds) {
  auto tx = writer_->Begin().value();
  ASSERT_TRUE(tx->Insert("t", {{"v", "a"}}).Execute().has_value());
  EXPECT_FALSE(tx->NewQuery("INSERT OR ROLLBACK INTO t (v) VALUES ('a')").Execute().has_value());
  EXPECT_TRUE(tx->Rollback().has_value());
  EXPECT_EQ(count(), 0);
}

TEST_F(TxTest, FailedCommitRollsBack) {
  exec(*writer_,
       "CREATE TABLE child (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES t(id) DEFERRABLE INITIALLY DEFERRED)");
  auto tx = writer_->Begin().value();
  ASSERT_TRUE(tx->NewQuery("INSERT INTO child (parent) VALUES (99)").Execute().has_value());
  Status st = tx->Commit();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "FOREIGN KEY constraint failed");
  EXPECT_TRUE(tx->finished());
  // The connection went back clean: the next transaction starts anew.
  auto next = writer_->Begin().value();
  EXPECT_EQ(next->NewQuery("SELECT COUNT(*) FROM child").Scalar().value(), Value(0));
  ASSERT_TRUE(next->Commit().has_value());
}

TEST_F(TxTest, RowCallbackMayRunTheSameStatement) {
  ASSERT_TRUE(writer_->NewQuery("INSERT INTO t (v) VALUES ('a'), ('b'), ('c')").Execute().has_value());
  auto tx = writer_->Begin().value();
  int inner = 0;
  Status st = tx->NewQuery("SELECT v FROM t ORDER BY v").Each([&](const Row&) -> Status {
    // The same text runs while the outer statement is still stepping, so it needs a prepared
    // statement of its own, and the transaction's lock must allow the same thread in twice. Three
    // outer rows times three inner ones give 9.
    auto again = tx->NewQuery("SELECT v FROM t ORDER BY v").All();
    if (!again) return fail(again.error());
    inner += static_cast<int>(again->size());
    return ok();
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(inner, 9);
  ASSERT_TRUE(tx->Commit().has_value());
}

TEST_F(TxTest, StatementsInATransactionAreTraced) {
  std::vector<std::string> seen;
  writer_->SetTrace([&](const TraceEntry& e) { seen.emplace_back(e.sql); });
  auto tx = writer_->Begin().value();
  ASSERT_TRUE(tx->Insert("t", {{"v", "secret"}}).Execute().has_value());
  ASSERT_TRUE(tx->Commit().has_value());
  // BEGIN and COMMIT go straight to the connection and are not traced. The entry holds the builder
  // notation with its placeholder, so the bound value does not appear in it.
  EXPECT_EQ(seen, (std::vector<std::string>{"INSERT INTO {{t}} ([[v]]) VALUES ({:p0})"}));
}

TEST_F(TxTest, LeftOpenRawTransactionIsRolledBackOnRelease) {
  // This BEGIN is an ordinary query, so its connection returns to the pool as soon as it has run,
  // and no Tx is there to end the transaction.
  ASSERT_TRUE(writer_->NewQuery("BEGIN").Execute().has_value());
  ASSERT_TRUE(writer_->Insert("t", {{"v", "kept"}}).Execute().has_value());
  EXPECT_EQ(count(), 1);  // committed at once, not held inside the abandoned BEGIN
  auto tx = writer_->Begin();  // the connection is not stuck inside the raw transaction
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  ASSERT_TRUE((*tx)->Commit().has_value());
}

}  // namespace
}  // namespace qs::sqldb
