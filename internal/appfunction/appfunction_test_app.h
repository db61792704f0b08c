#pragma once

// A bootstrapped app with the system schema and the function collections.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "framework/core/base_app.h"
#include "framework/core/core_test_models.h"
#include "framework/migrations/migrations.h"
#include "internal/appfunction/collections.h"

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

  qs::core::testing::TempDir dir;
  std::shared_ptr<qs::core::BaseApp> app;
};

}  // namespace tavix::appfunction::testing
