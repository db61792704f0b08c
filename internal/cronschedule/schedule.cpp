/*
 * Derives fire times from the function id, the jitter and the time passed in, with no stored
 * state, so the same inputs give the same minute, cursor and key after a restart. scheduleExpr()
 * and mostRecentScheduleFire() each spell out the hours and days of a schedule, so the two must be
 * changed together.
 */
#include "internal/cronschedule/schedule.h"

#include <fmt/format.h>

#include "framework/tools/json/json.h"
#include "framework/tools/security/digest.h"

namespace tavix::cronschedule {

namespace {

using namespace std::chrono;

// The hexadecimal digest's first byte.
int firstDigestByte(std::string_view text) {
  const std::string hex = qs::security::SHA256Hex(text);
  return std::stoi(hex.substr(0, 2), nullptr, 16);
}

}  // namespace

int fireMinute(std::string_view functionId, int jitterMinutes) {
  if (jitterMinutes <= 0) return 0;
  // The byte is 0 to 255; with jitter 59, byte 103 gives minute 103 % 60 = 43.
  return firstDigestByte(functionId) % (jitterMinutes + 1);
}

std::string scheduleExpr(std::string_view functionId, std::string_view schedule, int jitterMinutes) {
  const int m = fireMinute(functionId, jitterMinutes);
  if (schedule == "hourly") return fmt::format("{} * * * *", m);
  if (schedule == "daily") return fmt::format("{} 2 * * *", m);
  if (schedule == "weekly") return fmt::format("{} 3 * * 1", m);
  return fmt::format("{} 4 1 * *", m);
}

TimePoint mostRecentScheduleFire(std::string_view functionId, TimePoint now, std::string_view schedule,
                                 int jitterMinutes) {
  const minutes m{fireMinute(functionId, jitterMinutes)};
  const sys_days today = floor<days>(now);
  if (schedule == "hourly") {
    const TimePoint fire = floor<hours>(now) + m;
    // With minute 43 at 10:30, this hour's fire at 10:43 is still ahead, so the answer is 09:43. A
    // fire equal to now counts as past.
    return fire > now ? fire - hours{1} : fire;
  }
  if (schedule == "daily") {
    const TimePoint fire = today + hours{2} + m;
    return fire > now ? fire - days{1} : fire;
  }
  if (schedule == "weekly") {
    // Weekday subtraction gives 0 to 6 days, so on a Sunday it goes back six days to Monday rather
    // than forward one.
    const sys_days monday = today - (weekday{today} - Monday);
    const TimePoint fire = monday + hours{3} + m;
    return fire > now ? fire - days{7} : fire;
  }
  const year_month_day ymd{today};
  const sys_days first = sys_days{ymd.year() / ymd.month() / 1};
  const TimePoint fire = first + hours{4} + m;
  if (fire <= now) return fire;
  // Months differ in length, so the step back is by calendar month; January goes to December of
  // the year before.
  const year_month previous = ymd.year() / ymd.month() - months{1};
  return sys_days{previous / 1} + hours{4} + m;
}

std::string scheduleCursorID(std::string_view schedule, int jitterMinutes) {
  // The hash covers these exact bytes, so changing the key order or spacing would change the
  // cursor ids.
  std::string doc = "{\"schedule\":";
  doc += qs::json::quoteString(schedule, false);
  doc += ",\"jitterMinutes\":";
  doc += std::to_string(jitterMinutes);
  doc += "}";
  return qs::security::SHA256Hex(doc).substr(0, 16);
}

std::string formatFireTime(TimePoint t) {
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string scheduledKey(std::string_view functionId, std::string_view cursorId, TimePoint fireAt) {
  std::string key(functionId);
  key += ':';
  key += cursorId;
  key += ':';
  key += formatFireTime(fireAt);
  return key;
}

}  // namespace tavix::cronschedule
