#pragma once

// Five-field schedule expressions ("minute hour day-of-month month
// day-of-week", or a macro such as "@daily") and the test whether a minute
// is due.
//
// A field is a comma-separated list of items; an item is "*", a value "5",
// or a range "1-30", each optionally followed by a step "/n" (a step only
// after "*" or a range). The weekday counts from Sunday = 0. A minute is due
// when all five fields match it: day of month and weekday both.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/cron/moment.h"
#include "framework/tools/errors/error.h"

namespace qs::cron {

// A set of integers in 0..63.
class IntSet {
 public:
  void insert(int v) { bits_ |= uint64_t{1} << v; }
  [[nodiscard]] bool contains(int v) const {
    return v >= 0 && v < 64 && ((bits_ >> v) & 1U) != 0;
  }
  [[nodiscard]] size_t size() const;
  // The members in ascending order.
  [[nodiscard]] std::vector<int> values() const;

  bool operator==(const IntSet&) const = default;

 private:
  uint64_t bits_ = 0;
};

class Schedule {
 public:
  IntSet Minutes;     // 0-59
  IntSet Hours;       // 0-23
  IntSet Days;        // 1-31
  IntSet Months;      // 1-12
  IntSet DaysOfWeek;  // 0-6, Sunday = 0

  [[nodiscard]] bool IsDue(const Moment& m) const {
    return Minutes.contains(m.Minute) && Hours.contains(m.Hour) && Days.contains(m.Day) &&
           DaysOfWeek.contains(m.DayOfWeek) && Months.contains(m.Month);
  }

  // The five-field expression, macros expanded.
  [[nodiscard]] const std::string& rawExpr() const { return rawExpr_; }

  // {"minutes":[..],"hours":[..],"days":[..],"months":[..],"daysOfWeek":[..]},
  // each set as an ascending array.
  [[nodiscard]] std::string MarshalJSON() const;

 private:
  friend Result<Schedule> NewSchedule(std::string_view expr);
  std::string rawExpr_;
};

// Parses an expression or macro. Errors are plain texts naming the rule
// broken; a number that does not convert gives `invalid number "x"` or
// `number out of range "x"`.
[[nodiscard]] Result<Schedule> NewSchedule(std::string_view expr);

}  // namespace qs::cron
