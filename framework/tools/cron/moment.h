#pragma once

// The calendar fields of one minute, as schedules match them.

#include <chrono>
#include <string>

namespace qs::cron {

struct Moment {
  int Minute = 0;     // 0-59
  int Hour = 0;       // 0-23
  int Day = 0;        // day of the month, 1-31
  int Month = 0;      // 1-12
  int DayOfWeek = 0;  // 0-6, Sunday = 0

  bool operator==(const Moment&) const = default;

  // {"minute":..,"hour":..,"day":..,"month":..,"dayOfWeek":..}
  [[nodiscard]] std::string MarshalJSON() const;
};

// The fields of `t`, a wall-clock time already expressed in the wanted zone.
[[nodiscard]] Moment NewMoment(std::chrono::local_time<std::chrono::nanoseconds> t);

}  // namespace qs::cron
