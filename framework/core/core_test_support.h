#pragma once

// Fixtures for core tests: a bootstrapped app over a fresh data directory
// and small models.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "framework/core/base_app.h"

namespace qs::core::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qs-core-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A row of the table "demo" (id, title).
class DemoModel : public BaseModel, public ColumnMapper {
 public:
  std::string title;
  [[nodiscard]] std::string TableName() const override { return "demo"; }
  [[nodiscard]] Any::Map Columns() const override { return {{"id", Any(Id)}, {"title", Any(title)}}; }
  [[nodiscard]] Status ScanRow(const sqldb::Row& row) override {
    Id = row["id"].toText();
    title = row["title"].toText();
    PostScan();
    return ok();
  }
};

// The same table written through an exported map.
class ExportedModel : public BaseModel, public DBExporter {
 public:
  Any::Map exported;
  [[nodiscard]] std::string TableName() const override { return "demo"; }
  [[nodiscard]] Result<Any::Map> DBExport(App&) override { return exported; }
};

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

  TempDir dir;
  std::shared_ptr<BaseApp> app;
};

}  // namespace qs::core::testing
