/*
 * Tests the parser, the due check, the calendar fields and the JSON output. Two parameterized
 * suites carry the parsing: one checks a chosen field's numbers or the exact error text, the other
 * compares each macro with its written expansion. The remaining tests build moments from calendar
 * dates and match them against parsed schedules, or compare the fields and JSON directly.
 */
#include "framework/tools/cron/schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "framework/tools/cron/moment.h"

namespace qs::cron {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Error texts are compared in full, so rewording a message in the parser means changing it here
// too.
const std::string kCountMessage =
    "invalid cron expression - must be a valid macro or to have exactly 5 space separated segments";
const std::string kStepFormat = "invalid segment step format - must be in the format */n or 1-30/n";
const std::string kStepRange =
    "invalid segment step - step > 1 could be used only with the wildcard or range format";
const std::string kValue = "invalid segment value - must be between the min and max of the segment";
const std::string kRangeFormat = "invalid segment range format - the range must have 1 or 2 parts";

// Both ends are included, as in a cron range, so range(0, 59) lists all sixty minutes.
std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// An empty `error` marks a case that must parse. In a failing case `field` and `values` are not
// read, so they are just filled with placeholders.
struct SegmentCase {
  std::string expr;
  // Which set to look at: 0 minutes, 1 hours, 2 days, 3 months, 4 weekdays.
  int field;
  std::vector<int> values;  // when the parse succeeds
  std::string error;        // when it fails
};

// Any number other than 0 to 3 selects the weekdays, so a mistyped field is not reported as such.
const IntSet& fieldOf(const Schedule& s, int field) {
  switch (field) {
    case 0: return s.Minutes;
    case 1: return s.Hours;
    case 2: return s.Days;
    case 3: return s.Months;
    default: return s.DaysOfWeek;
  }
}

class SegmentTest : public testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentTest, Parses) {
  const SegmentCase& c = GetParam();
  Result<Schedule> s = NewSchedule(c.expr);
  if (!c.error.empty()) {
    // ASSERT leaves the test at once, so error() below is not reached when a value is present.
    ASSERT_FALSE(s.has_value()) << c.expr;
    EXPECT_EQ(s.error().message(), c.error) << c.expr;
    return;
  }
  ASSERT_TRUE(s.has_value()) << c.expr << ": " << s.error().message();
  EXPECT_EQ(fieldOf(*s, c.field).values(), c.values) << c.expr;
  // Compares with the input itself, which holds for plain expressions only. A macro that parses
  // belongs in MacroTest, since rawExpr() returns its expansion.
  EXPECT_EQ(s->rawExpr(), c.expr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentTest,
    testing::Values(
        SegmentCase{"*/15 * * * *", 0, {0, 15, 30, 45}, ""},
        SegmentCase{"1-30/10 * * * *", 0, {1, 11, 21}, ""},
        SegmentCase{"5,10-12 * * * *", 0, {5, 10, 11, 12}, ""},
        SegmentCase{"59 * * * *", 0, {59}, ""},
        SegmentCase{"0,0,1 * * * *", 0, {0, 1}, ""},
        SegmentCase{"*/59 * * * *", 0, {0, 59}, ""},
        SegmentCase{"* * * * *", 0, range(0, 59), ""},
        SegmentCase{"* * * * *", 1, range(0, 23), ""},
        SegmentCase{"* * * * *", 2, range(1, 31), ""},
        SegmentCase{"* * * * *", 3, range(1, 12), ""},
        SegmentCase{"* * * * *", 4, range(0, 6), ""},
        SegmentCase{"0 0 */31 * *", 2, {1}, ""},
        SegmentCase{"0 0 * */5 *", 3, {1, 6, 11}, ""},
        SegmentCase{"0 0 * * 1-5/2", 4, {1, 3, 5}, ""},
        SegmentCase{"*/0 * * * *", 0, {},
                    "invalid segment step boundary - the step must be between 1 and the 59"},
        SegmentCase{"*/60 * * * *", 0, {},
                    "invalid segment step boundary - the step must be between 1 and the 59"},
        SegmentCase{"0 0 * * */7", 4, {},
                    "invalid segment step boundary - the step must be between 1 and the 6"},
        SegmentCase{"5/2 * * * *", 0, {}, kStepRange},
        SegmentCase{"*/2/2 * * * *", 0, {}, kStepFormat},
        SegmentCase{"1-2-3 * * * *", 0, {}, kRangeFormat},
        SegmentCase{"60 * * * *", 0, {}, kValue},
        SegmentCase{"0 0 0 * *", 2, {}, kValue},
        SegmentCase{"0 10-5 * * *", 1, {},
                    "invalid segment range maximum - must be between 10 and 23"},
        SegmentCase{"0 0 0-5 * *", 2, {},
                    "invalid segment range minimum - must be between 1 and 31"},
        SegmentCase{"0 0 1-32 * *", 2, {},
                    "invalid segment range maximum - must be between 1 and 31"},
        SegmentCase{"a * * * *", 0, {}, "invalid number \"a\""},
        SegmentCase{"*/x * * * *", 0, {}, "invalid number \"x\""},
        SegmentCase{"1- * * * *", 0, {}, "invalid number \"\""},
        SegmentCase{"5, * * * *", 0, {}, "invalid number \"\""},
        SegmentCase{"1\t * * * *", 0, {}, "invalid number \"1\\t\""},
        SegmentCase{"99999999999999999999 * * * *", 0, {},
                    "number out of range \"99999999999999999999\""},
        // the first failing segment decides
        SegmentCase{"60 24 * * *", 0, {}, kValue},
        SegmentCase{"* * * *", 0, {}, kCountMessage},
        SegmentCase{"* * * * * *", 0, {}, kCountMessage},
        SegmentCase{"*  * * * *", 0, {}, kCountMessage},
        SegmentCase{" * * * * *", 0, {}, kCountMessage},
        SegmentCase{"* * * * * ", 0, {}, kCountMessage},
        SegmentCase{"", 0, {}, kCountMessage},
        SegmentCase{"@DAILY", 0, {}, kCountMessage},
        SegmentCase{"@daily ", 0, {}, kCountMessage}));

// The expansion serves twice: as the text expected from rawExpr() and as an expression parsed on
// its own.
struct MacroCase {
  std::string macro;
  std::string expansion;
};

class MacroTest : public testing::TestWithParam<MacroCase> {};

TEST_P(MacroTest, ExpandsToItsExpression) {
  Result<Schedule> fromMacro = NewSchedule(GetParam().macro);
  ASSERT_TRUE(fromMacro.has_value());
  EXPECT_EQ(fromMacro->rawExpr(), GetParam().expansion);
  Result<Schedule> plain = NewSchedule(GetParam().expansion);
  ASSERT_TRUE(plain.has_value());
  // MarshalJSON() writes all five sets in ascending order, so equal texts mean equal sets.
  EXPECT_EQ(fromMacro->MarshalJSON(), plain->MarshalJSON());
}

// Repeats the parser's macro table by hand, so a changed expansion there fails here. A new macro
// needs its own entry.
INSTANTIATE_TEST_SUITE_P(Table, MacroTest,
                         testing::Values(MacroCase{"@yearly", "0 0 1 1 *"},
                                         MacroCase{"@annually", "0 0 1 1 *"},
                                         MacroCase{"@monthly", "0 0 1 * *"},
                                         MacroCase{"@weekly", "0 0 * * 0"},
                                         MacroCase{"@daily", "0 0 * * *"},
                                         MacroCase{"@midnight", "0 0 * * *"},
                                         MacroCase{"@hourly", "0 * * * *"}));

}  // namespace

// GoogleTest finds this through argument-dependent lookup, so it must stand in Moment's own
// namespace. Inside the unnamed namespace it would not be found, and failures would not show the
// fields as JSON.
void PrintTo(const Moment& m, std::ostream* os) { *os << m.MarshalJSON(); }

namespace {

// A local day is its midnight, so adding 60min gives 01:00 on that date.
Moment at(local_days day, minutes timeOfDay) { return NewMoment(day + timeOfDay); }

// Each failing date breaks one field and keeps the others, so a check dropped from IsDue() shows
// up. An either-or rule for day and weekday would wrongly accept both Thursday the 13th and Friday
// the 20th.
TEST(IsDueTest, DayOfMonthAndWeekdayMustBothMatch) {
  Result<Schedule> s = NewSchedule("0 0 13 * 5");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->IsDue(at(local_days{2023y / October / 13}, 0min)));    // Friday the 13th
  EXPECT_FALSE(s->IsDue(at(local_days{2023y / October / 13}, 1min)));   // a minute late
  EXPECT_FALSE(s->IsDue(at(local_days{2023y / October / 13}, 60min)));  // an hour late
  EXPECT_FALSE(s->IsDue(at(local_days{2023y / July / 13}, 0min)));      // a Thursday
  EXPECT_FALSE(s->IsDue(at(local_days{2023y / October / 20}, 0min)));   // a Friday, the 20th
  EXPECT_TRUE(s->IsDue(at(local_days{2024y / September / 13}, 0min)));
}

// February 1 at midnight agrees with "0 0 1 1 *" in minute, hour and day, and the weekday is open,
// so only the month can refuse it.
TEST(IsDueTest, MonthIsMatched) {
  Result<Schedule> s = NewSchedule("@yearly");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->IsDue(at(local_days{2025y / January / 1}, 0min)));
  EXPECT_FALSE(s->IsDue(at(local_days{2025y / February / 1}, 0min)));
}

// Seconds and fractions must be dropped, not rounded: 23:59:59.9 stays in minute 59 of the same
// day. The 1969 date has a negative count since the epoch, and the leap day checks the calendar
// conversion.
TEST(NewMomentTest, TakesTheWallClockFields) {
  // Sunday 2023-10-15 23:59:59.9
  EXPECT_EQ(NewMoment(local_days{2023y / October / 15} + 23h + 59min + 59s + 900ms),
            (Moment{.Minute = 59, .Hour = 23, .Day = 15, .Month = 10, .DayOfWeek = 0}));
  // Before the Unix epoch: Wednesday 1969-12-31 00:00
  EXPECT_EQ(NewMoment(local_days{1969y / December / 31}),
            (Moment{.Minute = 0, .Hour = 0, .Day = 31, .Month = 12, .DayOfWeek = 3}));
  // Tuesday 2000-02-29 12:34
  EXPECT_EQ(NewMoment(local_days{2000y / February / 29} + 12h + 34min),
            (Moment{.Minute = 34, .Hour = 12, .Day = 29, .Month = 2, .DayOfWeek = 2}));
}

TEST(JsonTest, MomentAndScheduleUseTheirFieldNames) {
  EXPECT_EQ((Moment{.Minute = 1, .Hour = 2, .Day = 3, .Month = 4, .DayOfWeek = 5}).MarshalJSON(),
            R"({"minute":1,"hour":2,"day":3,"month":4,"dayOfWeek":5})");
  Result<Schedule> s = NewSchedule("0,30 12 1 */6 1-2");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->MarshalJSON(),
            R"({"minutes":[0,30],"hours":[12],"days":[1],"months":[1,7],"daysOfWeek":[1,2]})");
}

}  // namespace
}  // namespace qs::cron
