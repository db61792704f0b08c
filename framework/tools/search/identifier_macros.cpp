/*
 * Turns the date macros of filters, such as @now or @monthEnd, into values. FindIdentifierMacro
 * looks a name up in a fixed table and returns a function; the clock is read when that function is
 * called, not at the lookup. Points in time come back as text and parts of a date as integers, all
 * in UTC. The clock is shared by the whole process and can be replaced through SetMacroClock, so
 * two macros called one after the other may see different times.
 */
#include "framework/tools/search/identifier_macros.h"

#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include "framework/tools/types/date_time.h"

namespace qs::search {
namespace {

using namespace std::chrono;

class ClockHolder {
 public:
  // An empty function is stored as null, which brings back the system clock. The new clock is
  // allocated before the lock is taken, which keeps the locked part short.
  void set(MacroClock clock) {
    auto next = clock ? std::make_shared<const MacroClock>(std::move(clock)) : nullptr;
    std::lock_guard lock(mu_);
    clock_ = std::move(next);
  }
  system_clock::time_point now() const {
    // The pointer is copied under the lock and the clock is called after its release. A clock may
    // therefore call SetMacroClock itself without a deadlock, and one that is replaced meanwhile
    // lives until its call returns.
    std::shared_ptr<const MacroClock> clock;
    {
      std::lock_guard lock(mu_);
      clock = clock_;
    }
    return clock ? (*clock)() : system_clock::now();
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const MacroClock> clock_;  // guarded by mu_; null: the system clock
};

ClockHolder& clockHolder() {
  static ClockHolder* holder = new ClockHolder;  // never destroyed: read by threads at exit
  return *holder;
}

// The clock's time in UTC, split into its calendar day and time of day.
struct Now {
  sys_time<nanoseconds> time;
  sys_days day;
  year_month_day ymd;
  hh_mm_ss<nanoseconds> clock;
};

// Reads the clock once, so the day and the time of day belong to the same instant even around
// midnight. floor rounds down for times before 1970 too, which keeps t - day between zero and 24
// hours.
Now now() {
  const auto t = time_point_cast<nanoseconds>(clockHolder().now());
  const auto day = floor<days>(t);
  return Now{t, day, year_month_day(day), hh_mm_ss<nanoseconds>(t - day)};
}

// The last nanosecond of a day, to be added to its midnight.
constexpr auto kEndOfDay = hours(23) + minutes(59) + seconds(59) + nanoseconds(999'999'999);

sqldb::Value text(sys_time<nanoseconds> t) { return sqldb::Value(types::DateTime(t).String()); }
sqldb::Value integer(int64_t v) { return sqldb::Value(static_cast<long long>(v)); }

qs::Result<sqldb::Value> macroNow() { return text(now().time); }
// Moves the date and keeps the time of day: at 09:00 on 11 February this is 09:00 on the 10th, not
// midnight.
qs::Result<sqldb::Value> macroYesterday() {
  return sqldb::Value(types::DateTime(now().time).AddDate(0, 0, -1).String());
}
qs::Result<sqldb::Value> macroTomorrow() { return sqldb::Value(types::DateTime(now().time).AddDate(0, 0, 1).String()); }
qs::Result<sqldb::Value> macroSecond() { return integer(now().clock.seconds().count()); }
qs::Result<sqldb::Value> macroMinute() { return integer(now().clock.minutes().count()); }
qs::Result<sqldb::Value> macroHour() { return integer(now().clock.hours().count()); }
qs::Result<sqldb::Value> macroDay() { return integer(static_cast<unsigned>(now().ymd.day())); }
qs::Result<sqldb::Value> macroMonth() { return integer(static_cast<unsigned>(now().ymd.month())); }
// Counts from 0 for Sunday to 6 for Saturday.
qs::Result<sqldb::Value> macroWeekday() { return integer(weekday(now().day).c_encoding()); }
qs::Result<sqldb::Value> macroYear() { return integer(static_cast<int>(now().ymd.year())); }
qs::Result<sqldb::Value> macroTodayStart() { return text(now().day); }
qs::Result<sqldb::Value> macroTodayEnd() { return text(now().day + kEndOfDay); }

qs::Result<sqldb::Value> macroMonthStart() {
  const auto ymd = now().ymd;
  return text(sys_days(ymd.year() / ymd.month() / 1));
}

// The first of the month at the end of the day, one month on, one day back.
qs::Result<sqldb::Value> macroMonthEnd() {
  const auto ymd = now().ymd;
  // Starting from the first avoids days that the next month lacks. In February 2024 the first plus
  // one month is 1 March, and one day back gives 29 February, so leap years need no case of their
  // own.
  const types::DateTime first(sys_time<nanoseconds>(sys_days(ymd.year() / ymd.month() / 1) + kEndOfDay));
  return sqldb::Value(first.AddDate(0, 1, -1).String());
}

qs::Result<sqldb::Value> macroYearStart() { return text(sys_days(now().ymd.year() / January / 1)); }
qs::Result<sqldb::Value> macroYearEnd() { return text(sys_days(now().ymd.year() / December / 31) + kEndOfDay); }

// The size has to match the number of entries: one too few would leave a blank entry with a null
// function at the end.
constexpr std::array<std::pair<std::string_view, MacroFunc>, 16> kMacros{{
    {"@now", &macroNow},
    {"@yesterday", &macroYesterday},
    {"@tomorrow", &macroTomorrow},
    {"@second", &macroSecond},
    {"@minute", &macroMinute},
    {"@hour", &macroHour},
    {"@day", &macroDay},
    {"@month", &macroMonth},
    {"@weekday", &macroWeekday},
    {"@year", &macroYear},
    {"@todayStart", &macroTodayStart},
    {"@todayEnd", &macroTodayEnd},
    {"@monthStart", &macroMonthStart},
    {"@monthEnd", &macroMonthEnd},
    {"@yearStart", &macroYearStart},
    {"@yearEnd", &macroYearEnd},
}};

}  // namespace

// The name includes the "@" and must match in letter case. Null means that the name is not a
// macro.
MacroFunc FindIdentifierMacro(std::string_view name) {
  for (const auto& [macro, fn] : kMacros) {
    if (macro == name) return fn;
  }
  return nullptr;
}

void SetMacroClock(MacroClock clock) { clockHolder().set(std::move(clock)); }

}  // namespace qs::search
