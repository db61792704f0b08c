/*
 * Reads the two fixed-layout date forms by position: separators are checked at their offsets,
 * digits() reads the numbers and civil() turns them into UTC seconds. Whole seconds reach far
 * beyond the nanosecond clock, so offsets are applied there and onClock() converts last. Malformed
 * text gives nullopt, while a valid date outside the clock gives TimePoint{}.
 */
#include "framework/tools/filesystem/s3/wire_time.h"

#include <array>

#include "framework/tools/types/clock_range.h"

namespace qs::filesystem::s3 {

namespace wire_time_detail {

// Gives -1 for a non-digit or a field past the end; civil() refuses negative values, so callers
// pass the result on unchecked.
int digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The instant of a calendar date and clock reading in UTC, in seconds, which
// hold every year of four digits.
std::optional<std::chrono::sys_seconds> civil(int y, int mo, int d, int h, int mi, int sec) {
  using namespace std::chrono;
  // Month and day are checked before the casts below, which would turn -1 into a huge unsigned
  // number. A leap second, written as 60, is refused.
  if (y < 0 || mo < 1 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_seconds(sys_days{ymd}) + hours{h} + minutes{mi} + seconds{sec};
}

// A date the clock cannot hold reads as unknown.
TimePoint onClock(std::chrono::sys_seconds t, std::chrono::nanoseconds fraction = {}) {
  const std::optional<TimePoint> tp = types::clockTime(t);
  return tp ? *tp + std::chrono::duration_cast<TimePoint::duration>(fraction) : TimePoint{};
}

}  // namespace wire_time_detail

std::optional<TimePoint> parseRFC3339(std::string_view s) {
  using wire_time_detail::digits;
  // 19 bytes of date and time plus at least one more, so s[19] exists below.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  std::optional<std::chrono::sys_seconds> t = wire_time_detail::civil(
      digits(s, 0, 4), digits(s, 5, 2), digits(s, 8, 2), digits(s, 11, 2), digits(s, 14, 2), digits(s, 17, 2));
  if (!t) return std::nullopt;
  size_t i = 19;
  std::chrono::nanoseconds frac{0};
  if (s[i] == '.') {
    ++i;
    const size_t start = i;
    // The first digit counts 100,000,000 ns, so ".5" gives half a second. From the tenth digit on
    // the scale is 0: further digits are accepted but add nothing.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac += std::chrono::nanoseconds((s[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    if (i + 1 != s.size()) return std::nullopt;
    return wire_time_detail::onClock(*t, frac);
  }
  // The length test comes first, so s[i] is not read when the text ended after the fraction.
  if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || s[i + 3] != ':') return std::nullopt;
  const int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
  if (oh < 0 || om < 0 || oh > 23 || om > 59) return std::nullopt;
  const auto offset = std::chrono::hours(oh) + std::chrono::minutes(om);
  // Local time runs ahead of UTC by a positive offset, so that is subtracted: 05:04:05+02:00 is
  // 03:04:05 UTC.
  return wire_time_detail::onClock(s[i] == '+' ? *t - offset : *t + offset, frac);
}

std::optional<TimePoint> parseRFC1123(std::string_view s) {
  using wire_time_detail::digits;
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Mon, 02 Jan 2006 15:04:05 " is 26 bytes, then the zone.
  if (s.size() < 27 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s[25] != ' ') {
    return std::nullopt;
  }
  bool dayOk = false;
  // The name must be one of the seven but is not compared with the date.
  for (std::string_view d : kDays) dayOk |= s.substr(0, 3) == d;
  int month = 0;
  for (size_t m = 0; m < kMonths.size(); ++m) {
    if (s.substr(8, 3) == kMonths[m]) month = static_cast<int>(m) + 1;
  }
  if (!dayOk || month == 0) return std::nullopt;
  for (char c : s.substr(26)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  }
  const std::optional<std::chrono::sys_seconds> t = wire_time_detail::civil(
      digits(s, 12, 4), month, digits(s, 5, 2), digits(s, 17, 2), digits(s, 20, 2), digits(s, 23, 2));
  if (!t) return std::nullopt;
  return wire_time_detail::onClock(*t);
}

}  // namespace qs::filesystem::s3
