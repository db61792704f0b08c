#pragma once

// One log record as a logger hands it to its handler.

#include <chrono>
#include <string>
#include <vector>

#include "framework/tools/logger/attr.h"
#include "framework/tools/logger/level.h"

namespace qs::logger {

struct Record {
  std::chrono::system_clock::time_point time;
  std::string message;
  logger::Level level = LevelInfo;
  std::vector<Attr> attrs;
};

}  // namespace qs::logger
