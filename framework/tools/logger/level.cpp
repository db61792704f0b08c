/*
 * Gives a level's display name; a level without one, such as 2 or -8, becomes its decimal number.
 */
#include "framework/tools/logger/level.h"

namespace qs::logger {

std::string levelName(Level level) {
  switch (level) {
    case LevelDebug:
      return "DEBUG";
    case LevelInfo:
      return "INFO";
    case LevelWarn:
      return "WARN";
    case LevelError:
      return "ERROR";
    default:
      return std::to_string(level);
  }
}

}  // namespace qs::logger
