/*
 * Converts between RFC 3339 text and UTC time and compares such a text with the clock. Parsing
 * yields whole UTC seconds with the nanoseconds kept apart, and the comparison uses both;
 * formatting writes whole seconds with a Z. Text that does not parse counts as not after now, so
 * beforeRfc3339 returns false for it.
 */
#include "internal/control/rfc3339.h"

#include <re2/re2.h>

#include <fmt/format.h>

namespace tavix::control {

std::optional<Rfc3339Time> parseRfc3339(std::string_view text) {
  static const RE2 kPattern(R"((\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?([Zz]|([+-])(\d{2}):(\d{2})))");
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string fraction, zone, sign, zoneHourText, zoneMinuteText;
  if (!RE2::FullMatch(text, kPattern, &year, &month, &day, &hour, &minute, &second, &fraction, &zone, &sign,
                      &zoneHourText, &zoneMinuteText)) {
    return std::nullopt;
  }
  const int zoneHours = zoneHourText.empty() ? 0 : std::stoi(zoneHourText);
  const int zoneMinutes = zoneMinuteText.empty() ? 0 : std::stoi(zoneMinuteText);
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // The pattern checks only digit counts; this refuses 2023-02-29, hour 24 and also the leap
  // second 60.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59 || zoneHours > 23 || zoneMinutes > 59) return std::nullopt;
  Rfc3339Time out;
  out.seconds = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                std::chrono::seconds(second);
  if (!sign.empty()) {
    const auto offset = std::chrono::hours(zoneHours) + std::chrono::minutes(zoneMinutes);
    // The offset is removed to reach UTC: 10:00+02:00 becomes 08:00, and 10:00-05:30 becomes
    // 15:30.
    out.seconds -= sign == "+" ? offset : -offset;
  }
  if (!fraction.empty()) {
    std::string digits = fraction.substr(1);
    // Padding on the right turns the fraction into nanoseconds: ".5" becomes 500000000.
    digits.resize(9, '0');
    out.nanoseconds = std::stoll(digits);
  }
  return out;
}

std::string formatRfc3339(SysSeconds t) {
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss clock{t - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

bool instantBefore(std::chrono::system_clock::time_point now, const Rfc3339Time& t) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(now);
  if (whole != t.seconds) return whole < t.seconds;
  // Fractions matter only within the same second, and equal instants are not before each other.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - whole).count() < t.nanoseconds;
}

bool beforeRfc3339(std::chrono::system_clock::time_point now, std::string_view text) {
  auto t = parseRfc3339(text);
  return t && instantBefore(now, *t);
}

}  // namespace tavix::control
