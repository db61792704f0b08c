#pragma once

// Log retention and what request logs record: the "logs" section of the
// settings.

#include "framework/tools/errors/error.h"

namespace qs::core {

struct LogsConfig {
  // Retention in days; 0 means logs are not stored.
  int MaxDays = 5;
  // The lowest stored level.
  int MinLevel = 0;
  bool LogIP = true;
  bool LogAuthId = false;

  // maxDays no less than 0.
  [[nodiscard]] Status Validate() const;

  friend bool operator==(const LogsConfig&, const LogsConfig&) = default;
};

}  // namespace qs::core
