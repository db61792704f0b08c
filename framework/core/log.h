#pragma once

// A row of the _logs table in the auxiliary database.

#include <cstdint>
#include <string>

#include "framework/core/model.h"
#include "framework/tools/types/date_time.h"
#include "framework/tools/types/json_map.h"

namespace qs::core {

class Log : public BaseModel, public ColumnMapper {
 public:
  types::DateTime Created;
  types::JSONMap Data;
  std::string Message;
  int64_t Level = 0;

  [[nodiscard]] std::string TableName() const override { return "_logs"; }
  [[nodiscard]] Any::Map Columns() const override;
  [[nodiscard]] Status ScanRow(const sqldb::Row& row) override;
};

// Entries counted per hour.
struct LogsStatsItem {
  types::DateTime Date;
  int64_t Total = 0;
};

}  // namespace qs::core
