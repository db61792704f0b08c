#pragma once

// Log retention and what request logs record: the "logs" section of the
// settings.

#include <cstdint>

#include "framework/tools/errors/error.h"

namespace qs::core {

// What the log database may hold by default (512 MiB), and the least that
// may be set (1 MiB).
inline constexpr int64_t kDefaultLogsMaxSize = int64_t{512} << 20;
inline constexpr int64_t kMinLogsMaxSize = int64_t{1} << 20;
// The longest retention a clean-up computes a date for (about 136 years):
// a longer one keeps every entry just the same, and the time stays within
// the clock's range.
inline constexpr int kLogsMaxDaysBack = 50'000;

struct LogsConfig {
  // Retention in days; 0 means logs are not stored.
  int MaxDays = 5;
  // The lowest stored level.
  int MinLevel = 0;
  bool LogIP = true;
  bool LogAuthId = false;
  // The size budget of the log database in bytes: past it the oldest
  // entries give way to new ones. Settings stored without it keep the
  // default.
  int64_t MaxSize = kDefaultLogsMaxSize;

  // maxDays no less than 0, maxSize no less than kMinLogsMaxSize.
  [[nodiscard]] Status Validate() const;

  friend bool operator==(const LogsConfig&, const LogsConfig&) = default;
};

}  // namespace qs::core
