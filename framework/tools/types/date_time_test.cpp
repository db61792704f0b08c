/*
 * Checks which texts are read and by which form, and how DateTime scans, prints, compares and
 * calculates. Most tests are tables of inputs and expected texts run in a loop, with the row's
 * text or name shown on failure. Many rows describe the same instant, 2024-05-17 08:30:00 UTC,
 * reached through different offsets and types. Expected values are mostly compared through
 * String(), which shows milliseconds only, so finer precision is checked through Nanosecond() or
 * equality. The tests share constants but no changing state.
 */
#include "framework/tools/types/date_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/date_time_forms.h"
#include "framework/tools/types/geo_point.h"

namespace qs::types {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMay17 = 1715934600;  // 2024-05-17 08:30:00 UTC

// `form` is the number given to parseDateTimeForm(); `utc` is what String() must return, so digits
// past the millisecond do not appear in it.
struct FormCase {
  int form;
  std::string_view text;
  std::string_view utc;
};

// One or more examples per accepted form; each must be read by its own form
// and, through Scan, give the UTC text shown.
constexpr FormCase kFormCases[] = {
    {0, "2024-05-17 08:30:00.123Z", "2024-05-17 08:30:00.123Z"},
    {0, "2024-05-17 08:30:00,123Z", "2024-05-17 08:30:00.123Z"},
    {1, "2024-05-17", "2024-05-17 00:00:00.000Z"},
    {2, "2024-05-17T10:30:00+02:00", "2024-05-17 08:30:00.000Z"},
    {2, "2024-05-17T08:30:00Z", "2024-05-17 08:30:00.000Z"},
    {2, "2024-05-17T03:00:00.5-05:30", "2024-05-17 08:30:00.500Z"},
    {3, "2024-05-17T08:30:00", "2024-05-17 08:30:00.000Z"},
    {3, "2024-05-17T08:30:00.987654321", "2024-05-17 08:30:00.987Z"},
    {4, "Fri, 17 May 2024 10:30:00 +0200", "2024-05-17 08:30:00.000Z"},
    {5, "Fri, 17 May 2024 08:30:00 GMT", "2024-05-17 08:30:00.000Z"},
    {5, "Fri, 17 May 2024 08:30:00 CEST", "2024-05-17 08:30:00.000Z"},
    {5, "fri, 17 MAY 2024 08:30:00 GMT+2", "2024-05-17 08:30:00.000Z"},
    {6, "17 May 24 10:30 +0200", "2024-05-17 08:30:00.000Z"},
    {7, "17 May 24 08:30 GMT", "2024-05-17 08:30:00.000Z"},
    {7, "17 May 69 08:30 GMT", "1969-05-17 08:30:00.000Z"},
    {7, "17 May 68 08:30 GMT", "2068-05-17 08:30:00.000Z"},
    {8, "Friday, 17-May-24 08:30:00 GMT", "2024-05-17 08:30:00.000Z"},
    {9, "2024-05-17 10:30:00.123456789 +0200 CEST", "2024-05-17 08:30:00.123Z"},
    {9, "2024-05-17 08:30:00 +0000 UTC", "2024-05-17 08:30:00.000Z"},
    {10, "2024-05-17T10:30:00+0200", "2024-05-17 08:30:00.000Z"},
    {11, "2024-05-17 10:30:00+0200", "2024-05-17 08:30:00.000Z"},
    {11, "2024-05-17 08:30:00Z", "2024-05-17 08:30:00.000Z"},
    {11, "2024-05-17 08:30:00.123456Z", "2024-05-17 08:30:00.123Z"},
    {12, "2024-05-17 08:30:00", "2024-05-17 08:30:00.000Z"},
    {12, "2024-05-17 8:30:00,5", "2024-05-17 08:30:00.500Z"},
    {13, "Fri May 17 08:30:00 2024", "2024-05-17 08:30:00.000Z"},
    {13, "Tue May  7 08:30:00 2024", "2024-05-07 08:30:00.000Z"},
    {14, "Fri May 17 08:30:00 UTC 2024", "2024-05-17 08:30:00.000Z"},
    {15, "Fri May 17 10:30:00 +0200 2024", "2024-05-17 08:30:00.000Z"},
    {16, "2024-05-17 10:30:00+02:00", "2024-05-17 08:30:00.000Z"},
    {17, "17 May 2024", "2024-05-17 00:00:00.000Z"},
    {18, "2024-05-17 10:30:00 +02:00", "2024-05-17 08:30:00.000Z"},
    {19, "2024-05-17 10:30:00 +0200", "2024-05-17 08:30:00.000Z"},
    {19, "2024-05-17 23:30:00 -0100", "2024-05-18 00:30:00.000Z"},
    {20, "8:30AM", "0000-01-01 08:30:00.000Z"},
    {20, "12:05AM", "0000-01-01 00:05:00.000Z"},
    {20, "8:30PM", "0000-01-01 20:30:00.000Z"},
    {21, "May 17 08:30:00", "0000-05-17 08:30:00.000Z"},
    {21, "Feb 29 08:30:00", "0000-02-29 08:30:00.000Z"},  // year 0 is a leap year
    {22, "May 17 08:30:00.123", "0000-05-17 08:30:00.123Z"},
    {23, "May 17 08:30:00.123456", "0000-05-17 08:30:00.123Z"},
    {24, "May 17 08:30:00.123456789", "0000-05-17 08:30:00.123Z"},
};

// Each row is read twice. parseDateTimeForm() shows that the named layout accepts the text even
// where an earlier one would win; parse() goes through the ordered search. For "May 17
// 08:30:00.123" the row names form 22 while the search stops at form 21, and both must give the
// same instant.
TEST(DateTimeForms, EachFormReadsItsExample) {
  for (const FormCase& c : kFormCases) {
    SCOPED_TRACE(c.text);
    const auto byForm = detail::parseDateTimeForm(c.form, c.text);
    // Guards the dereference below. A failure leaves the test, so later rows are not run.
    ASSERT_TRUE(byForm.has_value()) << "form " << c.form;
    EXPECT_EQ(byForm->String(), c.utc);
    EXPECT_EQ(DateTime::parse(c.text).String(), c.utc);
  }
}

// Pins the order of the layouts, on which the reading of ambiguous texts depends.
TEST(DateTimeForms, EarlierFormWins) {
  struct Case {
    std::string_view text;
    int form;
  };
  // "+02:00" passes form 11, which wants four digits after the sign, and is read by form 16. "
  // +0200" at the end fails form 9, which still needs a zone name, and form 18, which needs a
  // colon, and so reaches form 19.
  constexpr Case kCases[] = {
      {"2024-05-17 08:30:00.123Z", 0},
      // six fractional digits fail the text form; read with the offset form
      {"2024-05-17 08:30:00.123456Z", 11},
      {"2024-05-17 08:30:00+02:00", 16},
      {"2024-05-17 08:30:00 +0200", 19},
      // a fraction after the seconds is taken by the first stamp form
      {"May 17 08:30:00.123", 21},
      {"Fri May 17 08:30:00 2024", 13},
      {"", -1},
  };
  for (const Case& c : kCases) EXPECT_EQ(detail::firstDateTimeForm(c.text), c.form) << c.text;
}

// Each text must fail in all forms, and parse() must turn that failure into the zero value.
// "1715934600" is here because digits in a text are not Unix seconds, unlike an integer passed to
// Scan.
TEST(DateTimeForms, UnreadableTextGivesZero) {
  constexpr std::string_view kTexts[] = {
      "not a date",
      "2024-05-17x",                        // the whole text must be read
      "2024-05-17 08:30:00.123Z extra",
      " 2024-05-17",                        // no leading blanks
      "2024-02-30",                         // day out of range
      "2023-02-29",
      "2024-13-01",
      "2024-5-17",                          // two-digit month
      "2024-05-17 24:00:00",
      "2024-05-17 08:60:00",
      "2024-05-17 08:30:60",
      "2024-05-17T08:30:00+25:00",          // offset hour out of range
      "Fri, 17 May 2024 08:30:00 Gmt",      // zone names are capitals
      "8:30am",                             // AM/PM are capitals
      "13:30PM",
      "1715934600",
      "2024-05-17 08:30:00.",
  };
  for (std::string_view text : kTexts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(detail::firstDateTimeForm(text), -1);
    EXPECT_TRUE(DateTime::parse(text).IsZero());
  }
}

TEST(DateTime, ZeroForms) {
  const DateTime zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "");
  EXPECT_EQ(zero.MarshalJSON(), "\"\"");
  EXPECT_EQ(zero.Value(), "");
  EXPECT_EQ(zero.Unix(), -62135596800);

  // Starts from a non-zero instant, so the check fails unless Scan("") really resets the value.
  DateTime dt = DateTime::fromUnix(kMay17);
  dt.Scan("");
  EXPECT_TRUE(dt.IsZero());

  // The zero instant can be written out in full and is read, but prints as the empty text, so that
  // spelling does not survive a round trip.
  const DateTime first = DateTime::parse("0001-01-01 00:00:00.000Z");
  EXPECT_TRUE(first.IsZero());
  EXPECT_EQ(first.String(), "");
}

// 999999999 ns would reach the next second if rounded; cutting keeps .999.
TEST(DateTime, TextFormCutsMilliseconds) {
  const DateTime dt = DateTime::fromUnix(kMay17, 999'999'999);
  EXPECT_EQ(dt.String(), "2024-05-17 08:30:00.999Z");
  EXPECT_EQ(dt.MarshalJSON(), "\"2024-05-17 08:30:00.999Z\"");
  EXPECT_EQ(dt.Value(), "2024-05-17 08:30:00.999Z");
  // One second before the epoch must fall on the previous day, so the split into date and clock
  // has to round down, not towards zero.
  EXPECT_EQ(DateTime::fromUnix(-1).String(), "1969-12-31 23:59:59.000Z");
}

TEST(DateTime, MicrosecondsKeptInMemory) {
  const DateTime dt = DateTime::parse("2024-05-17 08:30:00.123456Z");
  EXPECT_EQ(dt.Unix(), kMay17);
  // The six digits .123456 are padded to nine, giving 123456000 ns.
  EXPECT_EQ(dt.Nanosecond(), 123'456'000);
  EXPECT_EQ(dt.String(), "2024-05-17 08:30:00.123Z");
}

// An empty `utc` means the zero value. The same number is read as seconds when it is an integer
// but not when it is a double, whose plain text "1715934600" fits no form. A list or map is not
// searched for a date inside it.
TEST(DateTime, ScanKinds) {
  struct Case {
    const char* name;
    Any value;
    std::string_view utc;
  };
  const Case kCases[] = {
      {"offset text", Any("2024-05-17T10:30:00+02:00"), "2024-05-17 08:30:00.000Z"},
      {"unix seconds", Any(int64_t{kMay17}), "2024-05-17 08:30:00.000Z"},
      {"negative seconds", Any(-86400), "1969-12-31 00:00:00.000Z"},
      {"seconds as a double", Any(static_cast<double>(kMay17)), ""},
      {"garbage", Any("garbage"), ""},
      {"null", Any(), ""},
      {"bool", Any(true), ""},
      {"list", Any(Any::List{Any("2024-05-17")}), ""},
      {"map", Any(Any::Map{{"t", Any("2024-05-17")}}), ""},
      {"DateTime object", toAny(DateTime::fromUnix(kMay17, 5)), "2024-05-17 08:30:00.000Z"},
      // other objects count by their text form
      {"GeoPoint object", toAny(GeoPoint{1, 2}), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Not the zero value, so a Scan that left the object unchanged would print 1970-01-01
    // 00:00:01.000Z and fail the rows that expect "".
    DateTime dt = DateTime::fromUnix(1);
    dt.Scan(c.value);
    EXPECT_EQ(dt.String(), c.utc);
  }
}

TEST(DateTime, ScanOverloads) {
  DateTime dt;
  dt.Scan(kMay17);
  EXPECT_EQ(dt.Unix(), kMay17);
  // An unsigned type goes through the integral template; 86400 seconds are exactly one day.
  dt.Scan(static_cast<uint32_t>(86400));
  EXPECT_EQ(dt.String(), "1970-01-02 00:00:00.000Z");
  dt.Scan(std::string("2024-05-17"));
  EXPECT_EQ(dt.String(), "2024-05-17 00:00:00.000Z");
  // The sum is a time point in minutes, which converts to the nanosecond TimePoint without loss.
  dt.Scan(std::chrono::sys_days(std::chrono::year(2024) / 5 / 17) + 8h + 30min);
  EXPECT_EQ(dt.Unix(), kMay17);
  const DateTime other = DateTime::fromUnix(7);
  dt.Scan(other);
  EXPECT_EQ(dt, other);
}

// Scanning a wrapped DateTime must take over the object itself. Going through its text would cut
// 123456789 ns to 123000000, and the equality below would fail.
TEST(DateTime, ObjectKeepsNanoseconds) {
  const DateTime dt = DateTime::fromUnix(kMay17, 123'456'789);
  const Any any = toAny(dt);
  DateTime back;
  back.Scan(any);
  EXPECT_EQ(back, dt);
  ASSERT_NE(objectValue<DateTime>(any), nullptr);
  EXPECT_EQ(textfmt::formatValue(any), "2024-05-17 08:30:00.123Z");
  EXPECT_EQ(any.asObject()->toAny(), Any("2024-05-17 08:30:00.123Z"));
}

// A value is set first so that each failing call can be shown to leave it in place.
TEST(DateTime, UnmarshalJSON) {
  DateTime dt;
  ASSERT_TRUE(dt.UnmarshalJSON("\"2024-05-17 08:30:00.123Z\""));
  EXPECT_EQ(dt.String(), "2024-05-17 08:30:00.123Z");

  const auto number = dt.UnmarshalJSON("1715934600");
  // ASSERT, because error() on the next line is meaningful only after a failure. A JSON number is
  // refused here, although Scan takes an integer as seconds.
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(), "json: cannot unmarshal number into value of type string");
  EXPECT_EQ(dt.String(), "2024-05-17 08:30:00.123Z");
  EXPECT_FALSE(dt.UnmarshalJSON("\"unterminated"));
  EXPECT_EQ(dt.String(), "2024-05-17 08:30:00.123Z");

  // null is a success that clears the value, unlike the failures above.
  ASSERT_TRUE(dt.UnmarshalJSON("null"));
  EXPECT_TRUE(dt.IsZero());
}

TEST(DateTime, AddDateRollsOverflowingDays) {
  struct Case {
    std::string_view from;
    int years, months, days;
    std::string_view to;
  };
  // Months move first, then the surplus days roll on: 31 March minus a month is 31 February, two
  // days past the 29th, so 2 March. 15 December plus one month and 20 days is 35 January, so 4
  // February. Minus 13 months crosses two year ends.
  constexpr Case kCases[] = {
      {"2024-10-31 10:00:00.250Z", 0, 1, 0, "2024-12-01 10:00:00.250Z"},
      {"2024-03-31 00:00:00.000Z", 0, -1, 0, "2024-03-02 00:00:00.000Z"},
      {"2024-02-29 00:00:00.000Z", 1, 0, 0, "2025-03-01 00:00:00.000Z"},
      {"2024-12-15 00:00:00.000Z", 0, 1, 20, "2025-02-04 00:00:00.000Z"},
      {"2024-01-10 00:00:00.000Z", 0, -13, 0, "2022-12-10 00:00:00.000Z"},
      {"2024-01-01 00:00:00.000Z", 0, 0, -1, "2023-12-31 00:00:00.000Z"},
      {"2024-05-17 08:30:00.000Z", -2024, 0, 0, "0000-05-17 08:30:00.000Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(DateTime::parse(c.from).AddDate(c.years, c.months, c.days).String(), c.to);
  }
}

TEST(DateTime, ArithmeticAndComparison) {
  const DateTime a = DateTime::fromUnix(kMay17);
  const DateTime b = a.Add(1500ms);
  EXPECT_EQ(b.String(), "2024-05-17 08:30:01.500Z");
  EXPECT_EQ(b.Add(-2s).String(), "2024-05-17 08:29:59.500Z");
  EXPECT_EQ(b.Sub(a), 1500ms);
  EXPECT_EQ(a.Sub(b), -1500ms);
  // Nanoseconds in 64 bits span about 292 years, far less than the distance from year 1 to 2024.
  EXPECT_EQ(a.Sub(DateTime()), std::chrono::nanoseconds::max());  // saturated
  EXPECT_TRUE(b.After(a));
  EXPECT_TRUE(a.Before(b));
  // The comparison is strict: an instant is not before itself.
  EXPECT_FALSE(a.Before(a));
  // An offset matters only while reading; the object holds the instant, so 10:30 at +02:00 equals
  // 08:30 UTC.
  EXPECT_TRUE(a.Equal(DateTime::parse("2024-05-17T10:30:00+02:00")));
  EXPECT_EQ(a.Compare(b), -1);
  EXPECT_EQ(b.Compare(a), 1);
  EXPECT_EQ(a.Compare(a), 0);
}

TEST(DateTime, TimePointRoundTrip) {
  const DateTime now = NowDateTime();
  EXPECT_FALSE(now.IsZero());
  // Exact, as the present lies inside the range of a nanosecond time point.
  EXPECT_EQ(DateTime(now.Time()), now);
  // The remainder equals the fraction only for counts of zero or more, which holds for the
  // present; before 1970 it could be negative.
  EXPECT_EQ(now.Time().time_since_epoch().count() % 1'000'000'000, now.Nanosecond());

  // The zero value lies outside a nanosecond time point: it is clamped and
  // comes back as the zero value.
  EXPECT_EQ(DateTime().Time(), DateTime::TimePoint::min());
  EXPECT_TRUE(DateTime(DateTime().Time()).IsZero());
  // Year 9999 lies past the upper end in 2262.
  EXPECT_EQ(DateTime::parse("9999-01-01").Time(), DateTime::TimePoint::max());

  // Coarser time points keep their whole range.
  const DateTime first(std::chrono::sys_days(std::chrono::year(1) / 1 / 1));
  // A day-precision time point goes through the template constructor, which works in whole
  // seconds. Converted to nanoseconds first, year 1 would not fit in 64 bits.
  EXPECT_TRUE(first.IsZero());
}

}  // namespace
}  // namespace qs::types
