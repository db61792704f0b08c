#pragma once

// Fixtures for core tests: a bootstrapped app over a fresh data directory.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/core/base_app.h"
#include "framework/core/core_test_models.h"
#include "framework/core/unproven_password.h"
#include "framework/migrations/initial_schema.h"

namespace qs::core::testing {

// Waits (up to 20 s) for a condition that another thread makes true.
inline bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 4000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// A record of a bare collection of that name.
inline RecordPtr recordOf(std::string collectionName) {
  auto c = std::make_shared<Collection>();
  c->Name = std::move(collectionName);
  return NewRecord(c);
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BaseAppConfig config;
    config.DataDir = (std::filesystem::path(dir.path()) / "data").string();
    app = BaseApp::New(config);
    ASSERT_TRUE(app->Bootstrap());
    auto db = app->DB();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->NewQuery("CREATE TABLE demo (id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL DEFAULT '')")
                    .Execute());
  }
  void TearDown() override {
    if (app) (void)app->ResetBootstrapState();
  }

  int64_t countRows() {
    auto db = app->ConcurrentDB();
    auto v = (*db)->NewQuery("SELECT COUNT(*) FROM demo").Scalar();
    return v ? v->toInt() : -1;
  }

  static std::shared_ptr<DemoModel> demo(std::string id, std::string title = "") {
    auto m = std::make_shared<DemoModel>();
    m->Id = std::move(id);
    m->title = std::move(title);
    return m;
  }

  // Saves a demo row whose title is its id.
  void insert(const std::string& id) {
    auto st = app->Save(demo(id, id));
    ASSERT_TRUE(st) << st.error().message();
  }

  // The ids of the demo rows, in order.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    auto db = app->ConcurrentDB();
    EXPECT_TRUE(db);
    if (!db) return out;
    auto rows = (*db)->NewQuery("SELECT id FROM demo ORDER BY id").All();
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows) {
      for (const auto& row : *rows) out.push_back(row["id"].toText());
    }
    return out;
  }

  TempDir dir;
  std::shared_ptr<BaseApp> app;
};

// A bootstrapped app with the system schema: `_params`, `_collections`
// and the six system collections.
class SchemaAppTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app->RunInTransaction([](App& tx) -> Status {
      QS_TRY(migrations::createParamsTable(tx));
      QS_TRY(migrations::createCollectionsTable(tx));
      QS_TRY(migrations::createSystemCollections(tx));
      QS_ASSIGN_OR_RETURN(auto db, tx.NonconcurrentDB());
      QS_TRY(db->NewQuery(std::string(UnprovenPasswordsSchema())).Execute());
      return ok();
    }));
  }
};

}  // namespace qs::core::testing
