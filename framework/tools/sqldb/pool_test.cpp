#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/test_scratch_dir.h"

namespace qs::sqldb {
namespace {

using namespace std::chrono_literals;

class PoolTest : public testing::DBTest {};

using testing::HeldConnection;

TEST_F(PoolTest, SingleConnectionSerialisesThreads) {
  auto db = open("data.db", {.maxOpenConns = 1, .maxIdleConns = 1});
  exec(*db, "CREATE TABLE log (who TEXT)");
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    order.push_back(std::move(s));
  };

  HeldConnection first(db);
  // While the only connection is lent, a statement waits and gives up at
  // its deadline.
  auto waited = db->NewQuery("SELECT 1").WithTimeout(50ms).Scalar();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(is(waited.error(), ErrDeadlineExceeded));

  std::jthread second([&] {
    auto r = db->Insert("log", {{"who", "second"}}).Execute();
    EXPECT_TRUE(r.has_value());
    note("second done");
  });
  std::this_thread::sleep_for(50ms);
  note("first releases");
  first.release();
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first releases", "second done"}));
  EXPECT_EQ(db->openConnections(), 1);
}

// A run budget starts when the statement has its connection: a wait for
// the pool longer than the budget is no reason to fail, but a statement
// that runs past it is interrupted and its connection free again.
TEST_F(PoolTest, RunBudgetCountsFromTheLeaseNotTheWait) {
  auto db = open("data.db", {.maxOpenConns = 1, .maxIdleConns = 1});
  auto first = std::make_unique<HeldConnection>(db);
  std::jthread releaser([&] {
    std::this_thread::sleep_for(150ms);
    first->release();
  });
  auto waited = db->NewQuery("SELECT 7").WithRunBudget(50ms).Scalar();
  ASSERT_TRUE(waited.has_value()) << waited.error().message();
  EXPECT_EQ(*waited, Value(7));
  releaser.join();

  auto endless = db->NewQuery("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c")
                     .WithRunBudget(50ms)
                     .Scalar();
  ASSERT_FALSE(endless.has_value());
  EXPECT_TRUE(is(endless.error(), ErrDeadlineExceeded)) << endless.error().message();
  EXPECT_FALSE(is(endless.error(), ErrNoFreeConnection)) << "it had a connection and ran";
  EXPECT_EQ(db->NewQuery("SELECT 8").Scalar().value(), Value(8)) << "the connection is free again";
}

// A wait budget bounds the wait for a connection alone: the statement
// gives up at its end while the pool stays busy, and a statement that had
// its connection in time runs past it.
TEST_F(PoolTest, WaitBudgetBoundsOnlyTheWaitForAConnection) {
  auto db = open("data.db", {.maxOpenConns = 1, .maxIdleConns = 1});
  {
    HeldConnection held(db);
    auto waited = db->NewQuery("SELECT 1").WithWaitBudget(30ms).Scalar();
    ASSERT_FALSE(waited.has_value());
    EXPECT_TRUE(is(waited.error(), ErrDeadlineExceeded)) << waited.error().message();
    EXPECT_TRUE(is(waited.error(), ErrNoFreeConnection)) << waited.error().message();
  }
  // A statement slower than the wait budget is not stopped by it.
  auto slow = db->NewQuery("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) "
                           "SELECT count(*) FROM c")
                  .WithWaitBudget(1ms)
                  .Scalar();
  ASSERT_TRUE(slow.has_value()) << slow.error().message();
  EXPECT_EQ(*slow, Value(3000000));
}

TEST_F(PoolTest, WaitingForAConnectionHonoursStop) {
  auto db = open("data.db", {.maxOpenConns = 1, .maxIdleConns = 1});
  HeldConnection held(db);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
  });
  auto r = db->NewQuery("SELECT 1").WithStopToken(stop.get_token()).Scalar();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrCanceled));
}

TEST_F(PoolTest, ExtraIdleConnectionsAreClosed) {
  auto db = open("data.db", {.maxOpenConns = 4, .maxIdleConns = 1});
  std::vector<std::shared_ptr<Tx>> txs;
  for (int i = 0; i < 3; ++i) txs.push_back(db->Begin().value());
  EXPECT_EQ(db->openConnections(), 3);
  EXPECT_EQ(db->idleConnections(), 0);
  for (auto& tx : txs) ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_EQ(db->openConnections(), 1);
  EXPECT_EQ(db->idleConnections(), 1);

  db->SetPoolOptions({.maxOpenConns = 4, .maxIdleConns = 0});
  EXPECT_EQ(db->openConnections(), 0);
}

TEST_F(PoolTest, IdleConnectionsExpire) {
  auto db = open("data.db", {.maxOpenConns = 2, .maxIdleConns = 2, .maxIdleTime = 1s});
  auto a = db->Begin().value();
  auto b = db->Begin().value();
  ASSERT_TRUE(a->Commit().has_value());
  ASSERT_TRUE(b->Commit().has_value());
  EXPECT_EQ(db->idleConnections(), 2);
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(db->NewQuery("SELECT 1").Scalar().has_value());  // both had expired: a fresh one ran it
  EXPECT_EQ(db->openConnections(), 1);
}

TEST_F(PoolTest, RaisingTheLimitWakesAWaiter) {
  auto db = open("data.db", {.maxOpenConns = 1, .maxIdleConns = 1});
  HeldConnection held(db);
  std::atomic<bool> done = false;
  std::jthread waiter([&] {
    EXPECT_TRUE(db->NewQuery("SELECT 1").Scalar().has_value());
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  db->SetPoolOptions({.maxOpenConns = 2, .maxIdleConns = 2});
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(db->openConnections(), 2);
}

TEST_F(PoolTest, CloseWaitsForLentConnectionsAndFailsWaiters) {
  auto db = open("data.db", {.maxOpenConns = 1, .maxIdleConns = 1});
  auto tx = db->Begin().value();
  std::latch waiting{1};
  std::jthread waiter([&] {
    waiting.count_down();
    auto r = db->NewQuery("SELECT 1").Scalar();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), ErrDBClosed));
  });
  waiting.wait();
  std::this_thread::sleep_for(20ms);
  std::atomic<bool> closed = false;
  std::jthread closer([&] {
    EXPECT_TRUE(db->Close().has_value());
    closed = true;
  });
  waiter.join();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(closed);
  ASSERT_TRUE(tx->Commit().has_value());
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(db->openConnections(), 0);
}

TEST_F(PoolTest, ManyThreadsShareFewConnections) {
  auto db = open("data.db", {.maxOpenConns = 3, .maxIdleConns = 2});
  auto writer = open("data.db", {.maxOpenConns = 1, .maxIdleConns = 1});
  exec(*writer, "CREATE TABLE t (thread INTEGER, i INTEGER)");
  std::atomic<int> failures = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          if (!writer->Insert("t", {{"thread", t}, {"i", i}}).Execute()) ++failures;
          auto n = db->Select({"COUNT(*)"}).From("t").Where(HashExp({{"thread", t}})).Scalar();
          if (!n || n->toInt() != i + 1) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_LE(db->openConnections(), 3);
  EXPECT_EQ(writer->NewQuery("SELECT COUNT(*) FROM t").Scalar().value(), Value(400));
}

// SQLite's own count of the memory it holds, page caches included.
int64_t sqliteMemory() { return sqlite3_memory_used(); }

TEST_F(PoolTest, AnIdlePoolGivesBackItsPageCaches) {
  // A table of ~4 MB read whole fills a connection's cache (2 MB by
  // default); only the pool that releases when idle gives it back, and only
  // once none of its connections is in use.
  for (const bool release : {false, true}) {
    SCOPED_TRACE(release ? "released when idle" : "kept");
    auto db = open(release ? "released.db" : "kept.db",
                   {.maxOpenConns = 2, .maxIdleConns = 2, .releaseMemoryWhenIdle = release ? 300ms : 0ms});
    ASSERT_TRUE(db->NewQuery("CREATE TABLE t (v TEXT)").Execute());
    ASSERT_TRUE(db->NewQuery("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                             "INSERT INTO t SELECT printf('%.1000c', 'x') FROM n")
                    .Execute());
    const int64_t before = sqliteMemory();
    {
      HeldConnection held(db);  // the second reader below gets its own connection
      ASSERT_TRUE(db->NewQuery("SELECT count(v) FROM t").Scalar());
      std::this_thread::sleep_for(700ms);
      EXPECT_GT(sqliteMemory(), before + 1'500'000) << "nothing is given back while a connection is lent";
    }
    ASSERT_TRUE(db->NewQuery("SELECT count(v) FROM t").Scalar());
    const int64_t filled = sqliteMemory();
    std::this_thread::sleep_for(900ms);
    if (release) {
      EXPECT_LT(sqliteMemory(), filled - 1'500'000);
      // And the next statement simply reads the file again.
      EXPECT_EQ(db->NewQuery("SELECT count(v) FROM t").Scalar().value(), Value(4000));
    } else {
      EXPECT_GT(sqliteMemory(), filled - 100'000);
    }
  }
}

}  // namespace
}  // namespace qs::sqldb
