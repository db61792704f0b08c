#pragma once

// Log retention and what request logs record.

namespace qs::core {

struct LogsConfig {
  // Retention in days; 0 means logs are not stored.
  int MaxDays = 5;
  // The lowest stored level.
  int MinLevel = 0;
  bool LogIP = true;
  bool LogAuthId = false;
};

}  // namespace qs::core
