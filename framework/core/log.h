#pragma once

// A row of the _logs table in the auxiliary database, and the hourly counts
// of the log statistics.

#include <chrono>
#include <cstdint>
#include <string>

#include "framework/core/model.h"
#include "framework/tools/types/date_time.h"
#include "framework/tools/types/json_map.h"

namespace qs::core {

class Log : public BaseModel, public ColumnMapper, public PreValidator {
 public:
  types::DateTime Created;
  types::JSONMap Data;
  std::string Message;
  int64_t Level = 0;

  [[nodiscard]] std::string TableName() const override { return "_logs"; }
  // id, created (DateTime text), data (JSON object), message, level.
  [[nodiscard]] Any::Map Columns() const override;
  [[nodiscard]] Status ScanRow(const sqldb::Row& row) override;
  // Refuses data that cannot be written as JSON (a number that is not
  // finite), so such an entry fails its save instead of being stored with
  // its data lost.
  [[nodiscard]] Status PreValidate(const Context& ctx, App& app) override;
};

// Entries counted per hour: Date is the start of the hour.
struct LogsStatsItem {
  types::DateTime Date;
  int64_t Total = 0;
};

class App;

// Whether only the framework's own handlers are bound to the hooks that a
// log row's save runs; the app's logger then writes its batches with one
// prepared insert instead of the model chain, storing the same rows.
[[nodiscard]] bool logSavesRunOnlyFrameworkHooks(App& app);

// A time in the `created` column's text form, as the clean-ups compare it.
[[nodiscard]] std::string logTimeText(std::chrono::system_clock::time_point t);

// How long the app's logger waits after the last kept entry before it
// writes what it holds (3 s). Applies to apps bootstrapped from now on;
// tests lengthen it to keep timed writes out of the way, or shorten it to
// see one. A zero or negative period restores 3 s. Returns the previous
// period.
std::chrono::milliseconds setLogsFlushPeriod(std::chrono::milliseconds period);

}  // namespace qs::core
