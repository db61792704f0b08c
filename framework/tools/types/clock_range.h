#pragma once

// The system clock counts nanoseconds in 64 bits, so its time points span
// only the years 1677 to 2262, while dates read from outside (HTTP and S3
// dates, certificates) may name any year from 0 to 9999. Converting such a
// date to the clock must check the range first: a conversion that overflows
// is undefined behaviour, not a wrong date.

#include <algorithm>
#include <chrono>
#include <optional>

namespace qs::types {

// The whole seconds strictly inside the clock's range, so that a fraction
// of a second may still be added.
inline constexpr std::chrono::seconds kClockMinSeconds =
    std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::duration::min()) + std::chrono::seconds(1);
inline constexpr std::chrono::seconds kClockMaxSeconds =
    std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::duration::max()) - std::chrono::seconds(1);

// The clock's time point of `t`, or none when the clock cannot hold it.
[[nodiscard]] constexpr std::optional<std::chrono::system_clock::time_point> clockTime(std::chrono::sys_seconds t) {
  const std::chrono::seconds since = t.time_since_epoch();
  if (since < kClockMinSeconds || since > kClockMaxSeconds) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

// The clock's time point of `t`, clamped to what the clock holds.
[[nodiscard]] constexpr std::chrono::system_clock::time_point clampedClockTime(std::chrono::sys_seconds t) {
  const std::chrono::seconds since = std::clamp(t.time_since_epoch(), kClockMinSeconds, kClockMaxSeconds);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace qs::types
