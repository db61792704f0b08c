#pragma once

// Small models and a scratch directory for tests and benchmarks of the
// core (no test framework needed).

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "framework/core/base_app.h"

namespace qs::core::testing {

// A new field of type F with that name.
template <class F>
std::shared_ptr<F> newField(std::string name) {
  auto f = std::make_shared<F>();
  f->Name = std::move(name);
  return f;
}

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

}  // namespace qs::core::testing
