#pragma once

// Every stored row is a Model, written only through the app's save and
// delete chains. A model names its table and primary key and says whether
// its next save inserts (new) or updates. Optional capabilities are
// separate interfaces that the chains look for.

#include <memory>
#include <string>
#include <vector>

#include "framework/core/context.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/sqldb/value.h"

namespace qs::core {

class App;

class Model {
 public:
  virtual ~Model() = default;

  [[nodiscard]] virtual bool IsNew() const = 0;
  // The key under which the row was last written or read ("" when never).
  [[nodiscard]] virtual std::string LastSavedPK() const = 0;
  virtual void MarkAsNew() = 0;
  virtual void MarkAsNotNew() = 0;
  // The current primary key.
  [[nodiscard]] virtual std::string PK() const = 0;
  [[nodiscard]] virtual std::string TableName() const = 0;
};

using ModelPtr = std::shared_ptr<Model>;

// The id and last-saved key that every model type embeds.
class BaseModel : public Model {
 public:
  std::string Id;

  [[nodiscard]] bool IsNew() const override { return lastSavedPK_.empty(); }
  [[nodiscard]] std::string LastSavedPK() const override { return lastSavedPK_; }
  void MarkAsNew() override { lastSavedPK_.clear(); }
  void MarkAsNotNew() override { lastSavedPK_ = Id; }
  [[nodiscard]] std::string PK() const override { return Id; }
  // Called after a row was read into the model: a loaded model is not new.
  void PostScan() { lastSavedPK_ = Id; }

 private:
  std::string lastSavedPK_;
};

// A model whose writes store an exported map of column values instead of
// its own columns.
class DBExporter {
 public:
  virtual ~DBExporter() = default;
  // Every column: what an insert writes.
  [[nodiscard]] virtual Result<Any::Map> DBExport(App& app) = 0;
  // What an update of the stored row writes (always with "id"): by default
  // every column; a model that knows what it changed since it was read
  // gives only those, so that a column it did not touch keeps whatever
  // was written in the meantime.
  [[nodiscard]] virtual Result<Any::Map> DBExportChanges(App& app) { return DBExport(app); }
};

// The plain column mapping of a model that is not a DBExporter: every
// stored field by column name (the primary key under "id"), and reading a
// row back.
class ColumnMapper {
 public:
  virtual ~ColumnMapper() = default;
  [[nodiscard]] virtual Any::Map Columns() const = 0;
  [[nodiscard]] virtual Status ScanRow(const sqldb::Row& row) = 0;
};

// Runs first in validation; an error ends it before any hook.
class PreValidator {
 public:
  virtual ~PreValidator() = default;
  [[nodiscard]] virtual Status PreValidate(const Context& ctx, App& app) = 0;
};

// Runs in the final step of the validation hooks.
class PostValidator {
 public:
  virtual ~PostValidator() = default;
  [[nodiscard]] virtual Status PostValidate(const Context& ctx, App& app) = 0;
};

// The tags of the model's events; without it, the table name alone.
class HookTagger {
 public:
  virtual ~HookTagger() = default;
  [[nodiscard]] virtual std::vector<std::string> HookTags() const = 0;
};

// The text form of a primary-key value (a text unchanged, an absent value
// empty, a number in decimal).
[[nodiscard]] std::string pkText(const Any& v);

}  // namespace qs::core
