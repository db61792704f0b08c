/*
 * Keeps an instant as whole seconds since 1970-01-01 and a nanosecond part from 0 to 999,999,999,
 * and converts it to and from clock times, calendar dates, text and JSON. The arithmetic ends in
 * fromUnix, whose call to set() restores that nanosecond range, so callers may pass negative or
 * oversized parts. Text enters through Scan, which turns anything it cannot parse into the zero
 * DateTime instead of reporting an error.
 */
#include "framework/tools/types/date_time.h"

#include <charconv>
#include <limits>

#include <boost/json.hpp>

#include "framework/tools/json/json.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/civil_date.h"
#include "framework/tools/types/date_time_forms.h"
#include "framework/tools/types/json_decode.h"

namespace qs::types {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Writes `v` zero-padded to `width` digits (more when it needs them).
char* putDigits(char* out, int64_t v, int width) {
  // A 64-bit integer needs at most 20 characters, sign included. Callers pass no negative value,
  // since a minus would end up behind the padding zeros.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  for (auto len = res.ptr - buf; len < width; ++len) *out++ = '0';
  for (char* p = buf; p != res.ptr; ++p) *out++ = *p;
  return out;
}

// The loose text form of a value that is neither a text nor an integer.
std::string looseText(const Any& value) {
  switch (value.kind()) {
    case Any::Kind::Bool: return value.asBool() ? "true" : "false";
    case Any::Kind::Double: {
      // Fixed notation writes out every place: 309 digits for the largest double and about 330
      // characters for the tiniest, so 400 is enough.
      char buf[400];
      auto res = std::to_chars(buf, buf + sizeof buf, value.asDouble(), std::chars_format::fixed);
      return res.ec == std::errc() ? std::string(buf, res.ptr) : std::string();
    }
    case Any::Kind::Object: return value.asObject() ? value.asObject()->toString() : std::string();
    default: return {};
  }
}

}  // namespace

DateTime::DateTime(TimePoint tp) {
  if (tp == TimePoint::min()) return;  // the zero DateTime, see Time()
  // Rounding down rather than toward zero keeps the rest non-negative before 1970: -0.5 s becomes
  // second -1 plus 500,000,000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(tp);
  set(secs.time_since_epoch().count(), (tp - secs).count());
}

DateTime DateTime::fromUnix(int64_t seconds, int64_t nanoseconds) {
  DateTime dt;
  dt.set(seconds, nanoseconds);
  return dt;
}

DateTime DateTime::parse(std::string_view text) {
  DateTime dt;
  dt.Scan(text);
  return dt;
}

void DateTime::set(int64_t seconds, int64_t nanoseconds) {
  // Carries or borrows whole seconds: (5, -1) becomes (4, 999,999,999). The seconds must be
  // adjusted first, as the next line overwrites the nanoseconds the carry is computed from.
  seconds += detail::floorDiv(nanoseconds, kNanosPerSecond);
  nanoseconds -= detail::floorDiv(nanoseconds, kNanosPerSecond) * kNanosPerSecond;
  sec_ = seconds;
  nsec_ = nanoseconds;
}

DateTime::TimePoint DateTime::Time() const {
  int64_t ns = 0;
  // 64-bit nanoseconds reach only about 292 years either side of 1970; beyond that the result is
  // the nearer end. The zero DateTime, in year 1, thus gives TimePoint::min(), which the
  // constructor maps back.
  if (__builtin_mul_overflow(sec_, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, nsec_, &ns))
    return sec_ < 0 ? TimePoint::min() : TimePoint::max();
  return TimePoint(std::chrono::nanoseconds(ns));
}

DateTime DateTime::Add(std::chrono::nanoseconds d) const {
  const int64_t n = d.count();
  // Both parts take the sign of `d`, and set() borrows as needed: 10 s minus 1.5 s passes (9,
  // -500,000,000) and gives (8, 500,000,000).
  return fromUnix(sec_ + n / kNanosPerSecond, nsec_ + n % kNanosPerSecond);
}

std::chrono::nanoseconds DateTime::Sub(const DateTime& other) const {
  using Limits = std::numeric_limits<int64_t>;
  int64_t ns = 0;
  int64_t dsec = 0;
  // A difference too large for 64-bit nanoseconds saturates at the limit on its side instead of
  // wrapping.
  if (__builtin_sub_overflow(sec_, other.sec_, &dsec) ||
      __builtin_mul_overflow(dsec, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, nsec_ - other.nsec_, &ns))
    return std::chrono::nanoseconds(*this < other ? Limits::min() : Limits::max());
  return std::chrono::nanoseconds(ns);
}

DateTime DateTime::AddDate(int years, int months, int days) const {
  // Floor division puts instants before 1970 on the right day: second -1 is second 86399 of day
  // -1.
  const int64_t dayNumber = detail::floorDiv(sec_, 86400);
  const int64_t secondOfDay = sec_ - dayNumber * 86400;
  const detail::CivilDate date = detail::civilFromDays(dayNumber);

  // Months fold into years first; the day count then runs on from the first
  // of the resulting month, so 31 October + 1 month is 31 November = 1 December.
  const int64_t monthIndex = static_cast<int64_t>(date.month - 1) + months;
  const int64_t year = date.year + years + detail::floorDiv(monthIndex, 12);
  // Brings the month back to 1..12 for negative sums too: January minus one month has index -1,
  // which gives December of the year before.
  const int month = static_cast<int>(monthIndex - detail::floorDiv(monthIndex, 12) * 12) + 1;
  const int64_t newDay = detail::daysFromCivil(year, month, 1) + (date.day - 1) + days;
  return fromUnix(newDay * 86400 + secondOfDay, nsec_);
}

int DateTime::Compare(const DateTime& o) const {
  const auto c = *this <=> o;
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string DateTime::String() const {
  if (IsZero()) return {};
  const int64_t dayNumber = detail::floorDiv(sec_, 86400);
  const int64_t secondOfDay = sec_ - dayNumber * 86400;
  const detail::CivilDate date = detail::civilFromDays(dayNumber);

  char buf[64];
  char* p = buf;
  // The sign goes first so that the zeros follow it: year -5 is written "-0005".
  if (date.year < 0) *p++ = '-';
  p = putDigits(p, date.year < 0 ? -date.year : date.year, 4);
  *p++ = '-';
  p = putDigits(p, date.month, 2);
  *p++ = '-';
  p = putDigits(p, date.day, 2);
  *p++ = ' ';
  p = putDigits(p, secondOfDay / 3600, 2);
  *p++ = ':';
  p = putDigits(p, secondOfDay / 60 % 60, 2);
  *p++ = ':';
  p = putDigits(p, secondOfDay % 60, 2);
  *p++ = '.';
  p = putDigits(p, nsec_ / 1'000'000, 3);  // cut, not rounded
  *p++ = 'Z';
  return std::string(buf, p);
}

// The text holds only digits, blanks and "-:.Z", so nothing needs escaping.
std::string DateTime::MarshalJSON() const { return '"' + String() + '"'; }

Status DateTime::UnmarshalJSON(std::string_view json) {
  QS_ASSIGN_OR_RETURN(const boost::json::value doc, json::parse(json));
  if (doc.is_null()) {
    Scan(std::string_view());
    return ok();
  }
  // Malformed JSON and other types fail and leave the value unchanged, but a string that is no
  // date succeeds and sets the zero DateTime.
  if (!doc.is_string()) return fail(detail::cannotUnmarshal(doc, "string"));
  const auto& s = doc.get_string();
  Scan(std::string_view(s.data(), s.size()));
  return ok();
}

void DateTime::Scan(std::string_view text) {
  if (text.empty()) {
    *this = DateTime();
    return;
  }
  *this = detail::parseDateTimeText(text).value_or(DateTime());
}

void DateTime::Scan(const Any& value) {
  switch (value.kind()) {
    case Any::Kind::String: Scan(std::string_view(value.asString())); return;
    case Any::Kind::Int: Scan(value.asInt()); return;
    case Any::Kind::Object:
      // Objects of other types leave the switch and are read through their text form.
      if (const DateTime* dt = objectValue<DateTime>(value)) {
        *this = *dt;
        return;
      }
      break;
    default: break;
  }
  // Null, lists and maps have an empty loose text and so give the zero DateTime.
  Scan(std::string_view(looseText(value)));
}

DateTime NowDateTime() { return DateTime(std::chrono::system_clock::now()); }

Any toAny(const DateTime& value) { return makeObject(value); }

// The zero DateTime becomes an empty text, which Scan reads back as zero.
Any plainValue(const DateTime& value) { return Any(value.String()); }

}  // namespace qs::types
