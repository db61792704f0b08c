/*
 * Splits a wall-clock time into the calendar fields a schedule matches, and writes those fields as
 * JSON.
 */
#include "framework/tools/cron/moment.h"

#include "framework/tools/json/json.h"

namespace qs::cron {

Moment NewMoment(std::chrono::local_time<std::chrono::nanoseconds> t) {
  using namespace std::chrono;
  // floor rounds towards the past, so t - day is never negative, even before 1970. At 23:59:59 it
  // holds 1439 whole minutes: 1439 / 60 = 23 and 1439 % 60 = 59.
  const local_days day = floor<days>(t);
  const year_month_day date{day};
  const auto minutesIntoDay = duration_cast<minutes>(t - day).count();
  Moment m;
  m.Minute = static_cast<int>(minutesIntoDay % 60);
  m.Hour = static_cast<int>(minutesIntoDay / 60);
  m.Day = static_cast<int>(static_cast<unsigned>(date.day()));
  m.Month = static_cast<int>(static_cast<unsigned>(date.month()));
  m.DayOfWeek = static_cast<int>(weekday{day}.c_encoding());
  return m;
}

std::string Moment::MarshalJSON() const {
  json::Writer w;
  w.beginObject();
  w.key("minute");
  w.integer(Minute);
  w.key("hour");
  w.integer(Hour);
  w.key("day");
  w.integer(Day);
  w.key("month");
  w.integer(Month);
  w.key("dayOfWeek");
  w.integer(DayOfWeek);
  w.endObject();
  return w.take();
}

}  // namespace qs::cron
