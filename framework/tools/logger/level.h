#pragma once

// Log levels are plain integers compared numerically; the four named ones
// are spaced so that other integers can sit between them.

#include <string>

namespace qs::logger {

using Level = int;

inline constexpr Level LevelDebug = -4;
inline constexpr Level LevelInfo = 0;
inline constexpr Level LevelWarn = 4;
inline constexpr Level LevelError = 8;

// "DEBUG", "INFO", "WARN", "ERROR", or the number for any other level.
[[nodiscard]] std::string levelName(Level level);

}  // namespace qs::logger
