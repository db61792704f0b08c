#pragma once

// A bootstrapped app with the system schema and the function collections,
// and the registrar over it with a deployment.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "framework/core/base_app.h"
#include "framework/core/core_test_models.h"
#include "framework/migrations/migrations.h"
#include "framework/tools/sqldb/pool.h"
#include "internal/appfunction/appfunction_test_support.h"
#include "internal/appfunction/collections.h"
#include "internal/appfunction/registrar.h"

namespace tavix::appfunction::testing {

class FunctionAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qs::migrations::RegisterSystemMigrations();
    qs::core::BaseAppConfig config;
    config.DataDir = (std::filesystem::path(dir.path()) / "data").string();
    std::filesystem::copy(qs::apis::testing::bootstrappedDataDir(), config.DataDir,
                          std::filesystem::copy_options::recursive);
    app = qs::core::BaseApp::New(config);
    ASSERT_TRUE(app->Bootstrap());
    auto st = ensureCollections(*app);
    ASSERT_TRUE(st) << st.error().message();
  }
  void TearDown() override {
    if (app) qs::apis::testing::terminateApp(app);
  }

  qs::core::CollectionConstPtr collection(std::string_view name) {
    auto c = app->FindCachedCollectionByNameOrId(name);
    EXPECT_TRUE(c) << name;
    return c ? *c : nullptr;
  }

  int64_t count(std::string_view name, const std::string& filter = "") {
    if (filter.empty()) return app->CountRecords(collection(name)).value_or(-1);
    auto rows = app->FindRecordsByFilter(collection(name), filter);
    return rows ? static_cast<int64_t>(rows->size()) : -1;
  }

  // The statements `fn` runs on the main database, in builder notation.
  std::vector<std::string> statementsOf(const std::function<void()>& fn) {
    std::mutex mu;
    std::vector<std::string> out;
    trace([&](const qs::sqldb::TraceEntry& entry) {
      std::lock_guard lock(mu);
      out.emplace_back(entry.sql);
    });
    fn();
    trace(nullptr);
    return out;
  }

  qs::core::testing::TempDir dir;
  std::shared_ptr<qs::core::BaseApp> app;

 private:
  void trace(const qs::sqldb::TraceFunc& fn) {
    for (auto db : {app->ConcurrentDB(), app->NonconcurrentDB()}) {
      ASSERT_TRUE(db);
      auto pool = std::dynamic_pointer_cast<qs::sqldb::DB>(*db);
      ASSERT_TRUE(pool);
      pool->SetTrace(fn);
    }
  }
};

// The registrar refers to the app, so each test gets its own after SetUp.
class RegistrarTest : public FunctionAppTest {
 protected:
  void SetUp() override {
    FunctionAppTest::SetUp();
    if (HasFatalFailure()) return;
    registrar = std::make_shared<Registrar>(*app);
  }

  // Stores the deployment; the registrar loads it on its next reload.
  qs::Status deploy(const std::vector<RuntimeDefinition>& defs, const std::optional<RuntimeQuota>& quota = std::nullopt) {
    return reconcileDefinitions(*registrar, defs, runtimeStateHash(defs), quota);
  }

  std::shared_ptr<Registrar> registrar;
};

// The function "alpha" (declaration()) deployed and loaded, as `def`.
class DeployedFunctionTest : public RegistrarTest {
 protected:
  void SetUp() override {
    RegistrarTest::SetUp();
    if (HasFatalFailure()) return;
    auto st = deploy({declaration("alpha")});
    ASSERT_TRUE(st) << st.error().message();
    registrar->reconcile();
    auto loaded = registrar->definition("alpha");
    ASSERT_TRUE(loaded);
    def = *loaded;
  }

  Definition def;
};

}  // namespace tavix::appfunction::testing
