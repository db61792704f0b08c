#pragma once

// Test support: a fresh directory for database files, removed afterwards,
// and the connection setup the application uses.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/tools/sqldb/builder.h"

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

}  // namespace qs::sqldb::testing
