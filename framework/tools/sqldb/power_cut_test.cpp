#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/power_cut_vfs.h"
#include "framework/tools/sqldb/test_scratch_dir.h"
#include "framework/tools/sqldb/wal_sync.h"

namespace qs::sqldb {
namespace {

class PowerCutTest : public ::testing::Test {
 protected:
  std::shared_ptr<DB> open(bool durable, int conns = 1) {
    auto db = DB::Open(dir_.file("data.db"), OpenOptions{.connectionSetup = testing::appSetup(),
                                                         .pool = {.maxOpenConns = conns, .maxIdleConns = conns},
                                                         .durableCommits = durable});
    EXPECT_TRUE(db.has_value());
    return *db;
  }

  static void exec(Builder& b, const std::string& sql) {
    auto r = b.NewQuery(sql).Execute();
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }

  // The table, made durable by a checkpoint (which syncs) before the test
  // writes anything.
  void createTable(DB& db) {
    exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  }

  // The power fails with `db` open, the host starts again, the file is
  // opened afresh: the rows of t then.
  int64_t rowsAfterCut(std::shared_ptr<DB>& db) {
    vfs_.Cut();
    (void)db->Close();
    db.reset();
    vfs_.Restore();
    auto again = open(false);
    auto check = again->NewQuery("PRAGMA integrity_check").Scalar();
    EXPECT_TRUE(check.has_value());
    if (check) {
      EXPECT_EQ(check->toText(), "ok");
    }
    auto n = again->NewQuery("SELECT COUNT(*) FROM t").Scalar();
    EXPECT_TRUE(n.has_value()) << n.error().message();
    return n ? n->toInt() : -1;
  }

  PowerCutVfs vfs_;
  testing::ScratchDir dir_;
};

// The layer itself: what was committed but never synced is gone after a
// cut; only the commits of a durable pool were answered after their sync.
TEST_F(PowerCutTest, AnsweredCommitsSurviveOnlyWhenDurable) {
  struct Case {
    const char* name;
    bool durable;
    int64_t rowsAfter;
  };
  for (const Case& c : {Case{"durable", true, 20}, Case{"unsynced", false, 0}}) {
    SCOPED_TRACE(c.name);
    auto db = open(c.durable);
    createTable(*db);
    for (int i = 0; i < 10; ++i) exec(*db, "INSERT INTO t (v) VALUES ('plain')");
    for (int i = 0; i < 10; ++i) {
      auto tx = db->Begin().value();
      exec(*tx, "INSERT INTO t (v) VALUES ('in a transaction')");
      ASSERT_TRUE(tx->Commit().has_value());
    }
    EXPECT_EQ(rowsAfterCut(db), c.rowsAfter);
    std::filesystem::remove(dir_.file("data.db"));
    std::filesystem::remove(dir_.file("data.db-wal"));
    std::filesystem::remove(dir_.file("data.db-shm"));
  }
}

// Commits made while a sync runs share the next one; every answered
// commit survives, whichever sync covered it.
TEST_F(PowerCutTest, ConcurrentCommitsAllSurvive) {
  auto db = open(true);
  createTable(*db);
  const int64_t syncsBefore = vfs_.syncs("-wal");
  constexpr int kThreads = 8, kEach = 25;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&db] {
        for (int i = 0; i < kEach; ++i) {
          auto r = db->NewQuery("INSERT INTO t (v) VALUES ('x')").Execute();
          EXPECT_TRUE(r.has_value());
        }
      });
    }
  }
  const int64_t syncs = vfs_.syncs("-wal") - syncsBefore;
  EXPECT_GT(syncs, 0);
  EXPECT_LE(syncs, kThreads * kEach);
  EXPECT_EQ(db->logSyncs(), syncs);
  EXPECT_EQ(rowsAfterCut(db), kThreads * kEach);
}

// A long log is checkpointed, and what the checkpoint moved into the
// database file is durable as well.
TEST_F(PowerCutTest, CheckpointsOfTheGroupCommitKeepTheLogShort) {
  auto db = open(true);
  createTable(*db);
  const std::string big(60000, 'b');
  for (int i = 0; i < 100; ++i) exec(*db, "INSERT INTO t (v) VALUES ('" + big + "')");
  EXPECT_GT(vfs_.syncs("data.db"), 1);
  EXPECT_EQ(rowsAfterCut(db), 100);
}

// Under writers that never pause the log still starts again from its
// beginning once checkpointed: it stays near the checkpoint length (1,000
// pages of 4 KiB) instead of growing with everything written.
TEST_F(PowerCutTest, TheLogStaysShortUnderWritersThatNeverPause) {
  auto db = open(true);
  createTable(*db);
  constexpr int kThreads = 8, kEach = 400;  // 3,200 commits of two pages or more
  const std::string row(5000, 'r');
  std::atomic<int64_t> longest{0};
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          auto r = db->NewQuery("INSERT INTO t (v) VALUES ('" + row + "')").Execute();
          EXPECT_TRUE(r.has_value());
          std::error_code ec;
          const auto size = static_cast<int64_t>(std::filesystem::file_size(dir_.file("data.db-wal"), ec));
          int64_t seen = longest.load();
          while (!ec && size > seen && !longest.compare_exchange_weak(seen, size)) {
          }
        }
      });
    }
  }
  EXPECT_LT(longest.load(), int64_t{3000} * 4096);
  EXPECT_EQ(rowsAfterCut(db), kThreads * kEach);
}

// One sync of the log fails as a writeback does on Linux: its pages are
// clean but not on the disk, so the next sync, which succeeds, does not
// write them. From then on nothing is answered as stored: the commit the
// failed sync covered fails, later writes are refused, reads of another
// pool go on, and every commit answered before the failure survives a
// cut. A pool opened again takes writes.
TEST_F(PowerCutTest, AFailedSyncOfTheLogIsFinal) {
  struct Case {
    const char* name;
    bool inTransaction;
  };
  for (const Case& c : {Case{"statement", false}, Case{"transaction", true}}) {
    SCOPED_TRACE(c.name);
    auto db = open(true);
    createTable(*db);
    auto write = [&]() -> Status {
      if (!c.inTransaction) {
        QS_TRY(db->NewQuery("INSERT INTO t (v) VALUES ('x')").Execute());
        return ok();
      }
      QS_ASSIGN_OR_RETURN(auto tx, db->Begin());
      QS_TRY(tx->NewQuery("INSERT INTO t (v) VALUES ('x')").Execute());
      return tx->Commit();
    };
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(write().has_value());

    const int64_t failedBefore = vfs_.failedSyncs();
    vfs_.FailNextSync("-wal");
    auto covered = write();
    ASSERT_FALSE(covered.has_value());
    EXPECT_TRUE(is(covered.error(), ErrNotDurable)) << covered.error().message();
    EXPECT_EQ(vfs_.failedSyncs(), failedBefore + 1);
    for (int i = 0; i < 5; ++i) {
      auto later = write();
      ASSERT_FALSE(later.has_value()) << "a write after the failed sync was answered as stored";
      EXPECT_TRUE(is(later.error(), ErrWritesRefused)) << later.error().message();
    }

    auto reader = DB::Open(dir_.file("data.db"), OpenOptions{.connectionSetup = testing::appSetup(), .pool = {}, .readOnly = true});
    ASSERT_TRUE(reader.has_value());
    EXPECT_TRUE((*reader)->NewQuery("SELECT COUNT(*) FROM t").Scalar().has_value());
    (void)(*reader)->Close();

    EXPECT_EQ(rowsAfterCut(db), 5);
    auto again = open(true);
    EXPECT_TRUE(again->NewQuery("INSERT INTO t (v) VALUES ('after')").Execute().has_value());
    (void)again->Close();
    again.reset();
    for (const char* f : {"data.db", "data.db-wal", "data.db-shm"}) std::filesystem::remove(dir_.file(f));
  }
}

// Writers that go on while one sync fails: every commit answered survives
// a cut, and none made after the failure is answered.
TEST_F(PowerCutTest, WritersGoingOnAfterAFailedSyncGetNoAnswerTheDiskCannotKeep) {
  auto db = open(true);
  createTable(*db);
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<int64_t> answered{0}, refused{0};
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          auto r = db->NewQuery("INSERT INTO t (v) VALUES ('x')").Execute();
          if (r) {
            ++answered;
          } else {
            EXPECT_TRUE(is(r.error(), ErrNotDurable) || is(r.error(), ErrWritesRefused)) << r.error().message();
            ++refused;
          }
        }
      });
    }
    // Some syncs first, then the failure, with the writers still going.
    while (vfs_.syncs("-wal") < 5 && answered.load() < kThreads * kEach) std::this_thread::yield();
    vfs_.FailNextSync("-wal");
  }
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(rowsAfterCut(db), answered.load());
}

}  // namespace
}  // namespace qs::sqldb
