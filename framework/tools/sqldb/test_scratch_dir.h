#pragma once

// Test support: a fresh directory for database files, removed afterwards,
// the connection setup the application uses, and a pool connection held
// busy.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/client_share.h"

namespace qs::sqldb::testing {

inline std::vector<std::string> appSetup(int busyTimeoutMs = 10000) {
  return {
      "PRAGMA busy_timeout = " + std::to_string(busyTimeoutMs),
      "PRAGMA cache_size = -32000",
      "PRAGMA foreign_keys = ON",
      "PRAGMA journal_mode = WAL",
      "PRAGMA journal_size_limit = 200000000",
      "PRAGMA synchronous = NORMAL",
      "PRAGMA temp_store = MEMORY",
  };
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qs_sqldb_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A fixture with a scratch directory and a way to open databases in it.
class DBTest : public ::testing::Test {
 protected:
  std::shared_ptr<DB> open(const std::string& name = "data.db", PoolOptions pool = {.maxOpenConns = 4,
                                                                                     .maxIdleConns = 4},
                           std::vector<std::string> setup = appSetup(), int statementCacheSize = 64) {
    auto db = DB::Open(dir_.file(name), OpenOptions{.connectionSetup = std::move(setup),
                                                    .pool = pool,
                                                    .statementCacheSize = statementCacheSize});
    EXPECT_TRUE(db.has_value());
    return db ? *db : nullptr;
  }

  // Runs `sql`, failing the test on error.
  static void exec(Builder& b, const std::string& sql) {
    auto r = b.NewQuery(sql).Execute();
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }

  ScratchDir dir_;
};

// Holds one connection of a pool (inside Each, on a thread of its own)
// from construction until it is released, or destroyed.
class HeldConnection {
 public:
  // `client`: whom the held connection is counted to (ClientScope).
  explicit HeldConnection(std::shared_ptr<DB> db, std::string client = {}) {
    thread_ = std::jthread([this, db, client = std::move(client)] {
      const ClientScope scope(client);
      Status st = db->NewQuery("SELECT 1").Each([&](const Row&) -> Status {
        holding_.count_down();
        release_.wait();
        return ok();
      });
      EXPECT_TRUE(st.has_value());
    });
    holding_.wait();
  }
  ~HeldConnection() {
    releaser_ = {};
    release();
  }
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;

  // Gives the connection back and waits until the pool has it.
  void release() {
    if (!released_.exchange(true)) release_.count_down();
    if (thread_.joinable()) thread_.join();
  }
  // Gives the connection back after `delay`, from another thread.
  void releaseAfter(std::chrono::milliseconds delay) {
    releaser_ = std::jthread([this, delay] {
      std::this_thread::sleep_for(delay);
      release();
    });
  }

 private:
  std::latch holding_{1};
  std::latch release_{1};
  std::atomic<bool> released_{false};
  std::jthread thread_;
  std::jthread releaser_;
};

}  // namespace qs::sqldb::testing
