#pragma once

// A row of the _params table: one stored parameter document by id (the
// settings among them).

#include "framework/core/model.h"
#include "framework/tools/types/date_time.h"
#include "framework/tools/types/json_raw.h"

namespace qs::core {

class Param : public BaseModel, public ColumnMapper {
 public:
  types::DateTime Created;
  types::DateTime Updated;
  // The stored bytes: JSON, or a sealed document's text.
  types::JSONRaw Value;

  [[nodiscard]] std::string TableName() const override { return "_params"; }
  [[nodiscard]] Any::Map Columns() const override;
  // Reads the value whatever its storage class (text or blob).
  [[nodiscard]] Status ScanRow(const sqldb::Row& row) override;
};

}  // namespace qs::core
