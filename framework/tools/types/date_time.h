#pragma once

// DateTime: one instant in UTC with nanosecond precision, the form every
// timestamp of the system takes in memory. Its text form
// "YYYY-MM-DD HH:MM:SS.mmmZ" (milliseconds cut, not rounded) is what JSON,
// the database and the display use; stored texts in that form sort like the
// instants. The zero DateTime is the instant 0001-01-01 00:00:00 UTC and is
// written as the empty text.

#include <chrono>
#include <compare>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::types {

class DateTime {
 public:
  using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;
  static constexpr std::string_view kTypeName = "DateTime";
  // Unix seconds of the zero instant, 0001-01-01 00:00:00 UTC.
  static constexpr int64_t kZeroUnix = -62135596800;

  // The zero DateTime.
  DateTime() = default;
  // That instant. TimePoint::min() stands for the zero DateTime (see Time()).
  explicit DateTime(TimePoint tp);
  // That instant, for time points of any integral precision (sys_days,
  // sys_seconds, ...), over their whole range.
  template <class Rep, class Period>
    requires std::integral<Rep> && (!std::same_as<std::chrono::duration<Rep, Period>, std::chrono::nanoseconds>)
  explicit DateTime(std::chrono::sys_time<std::chrono::duration<Rep, Period>> tp) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(tp);
    set(secs.time_since_epoch().count(),
        std::chrono::duration_cast<std::chrono::nanoseconds>(tp - secs).count());
  }

  // Unix seconds plus nanoseconds (any sign; normalised).
  [[nodiscard]] static DateTime fromUnix(int64_t seconds, int64_t nanoseconds = 0);
  // Reads a text as Scan does (the zero DateTime when unreadable).
  [[nodiscard]] static DateTime parse(std::string_view text);

  // The instant as a nanosecond time point. That type spans only the years
  // 1677 to 2262: instants outside (the zero DateTime among them) are clamped
  // to TimePoint::min() / max(), and min() converts back to the zero value.
  [[nodiscard]] TimePoint Time() const;

  [[nodiscard]] DateTime Add(std::chrono::nanoseconds d) const;
  // This instant minus `other`, saturated to the range of nanoseconds.
  [[nodiscard]] std::chrono::nanoseconds Sub(const DateTime& other) const;
  // Moves by calendar years, months and days in UTC, the clock reading kept;
  // an overflowing day rolls on (31 October + 1 month = 1 December).
  [[nodiscard]] DateTime AddDate(int years, int months, int days) const;

  [[nodiscard]] bool After(const DateTime& o) const { return *this > o; }
  [[nodiscard]] bool Before(const DateTime& o) const { return *this < o; }
  [[nodiscard]] bool Equal(const DateTime& o) const { return *this == o; }
  // -1, 0 or +1.
  [[nodiscard]] int Compare(const DateTime& o) const;

  // Whole seconds since 1970-01-01 00:00:00 UTC (rounded down).
  [[nodiscard]] int64_t Unix() const { return sec_; }
  // The fraction of the second, 0..999999999.
  [[nodiscard]] int64_t Nanosecond() const { return nsec_; }
  [[nodiscard]] bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  // "YYYY-MM-DD HH:MM:SS.mmmZ", or "" for the zero DateTime.
  [[nodiscard]] std::string String() const;
  // The text form as a JSON string ("\"\"" for the zero DateTime).
  [[nodiscard]] std::string MarshalJSON() const;
  // A JSON string (or null, read as "") passed to Scan. Any other JSON
  // value is an error and leaves the value unchanged.
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
  // The database form: the text form; the zero DateTime gives "", never NULL.
  [[nodiscard]] std::string Value() const { return String(); }

  // Scan never fails; what cannot be read gives the zero DateTime.
  //  - a DateTime object: taken over;
  //  - a text: the text form, else the first accepted layout that reads the
  //    whole text (see date_time_forms.h), else zero;
  //  - an integer: Unix seconds;
  //  - anything else through its loose text form (null "", bools "true" /
  //    "false", doubles as plain decimals, objects their text form), so a
  //    floating-point number never counts as seconds.
  void Scan(const Any& value);
  void Scan(const DateTime& value) { *this = value; }
  void Scan(TimePoint value) { *this = DateTime(value); }
  void Scan(std::string_view text);
  void Scan(const std::string& text) { Scan(std::string_view(text)); }
  void Scan(const char* text) { Scan(std::string_view(text)); }
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  void Scan(I unixSeconds) {
    // Unsigned counts beyond the signed range wrap, as a cast does.
    *this = fromUnix(static_cast<int64_t>(unixSeconds));
  }

  friend bool operator==(const DateTime&, const DateTime&) = default;
  friend std::strong_ordering operator<=>(const DateTime&, const DateTime&) = default;

 private:
  void set(int64_t seconds, int64_t nanoseconds);

  // Order matters: the defaulted comparisons go by seconds, then nanoseconds.
  int64_t sec_ = kZeroUnix;
  int64_t nsec_ = 0;  // always 0..999999999
};

// The current instant.
[[nodiscard]] DateTime NowDateTime();

// Wraps the value for a qs::Any: plain form its text, text form String().
[[nodiscard]] Any toAny(const DateTime& value);
// The JSON-shaped plain form (the text form).
[[nodiscard]] Any plainValue(const DateTime& value);

}  // namespace qs::types
