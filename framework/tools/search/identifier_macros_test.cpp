/*
 * Checks the values of the date macros and how a filter binds them, with the macro clock held at a
 * chosen moment. A test sets the moment through at(), then reads one macro at a time through
 * value(), which looks the name up and calls the function it finds. The last test goes through a
 * whole filter instead, so it also covers the generated SQL and the bound parameters.
 */
#include "framework/tools/search/identifier_macros.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "framework/tools/search/filter.h"
#include "framework/tools/search/testing_resolver.h"

namespace qs::search {
namespace {

using namespace std::chrono;
using V = sqldb::Value;

class MacroTest : public ::testing::Test {
 protected:
  // The replaced clock outlives a test, so it is reset here; null becomes an empty function, which
  // restores the system clock.
  void TearDown() override { SetMacroClock(nullptr); }
  static void at(sys_time<nanoseconds> t) {
    // The system clock may tick more coarsely than nanoseconds, and such a narrowing needs an
    // explicit cast.
    SetMacroClock([t] { return time_point_cast<system_clock::duration>(t); });
  }
  static V value(std::string_view name) {
    MacroFunc fn = FindIdentifierMacro(name);
    EXPECT_NE(fn, nullptr) << name;
    // EXPECT_NE does not end the test, so an unknown name has to return before the null pointer is
    // called.
    if (!fn) return {};
    auto v = fn();
    EXPECT_TRUE(v.has_value());
    return v ? *v : V();
  }
};

TEST_F(MacroTest, ValuesAtAFixedTime) {
  // Saturday 10 February of a leap year.
  at(sys_days(2024y / February / 10) + hours(13) + minutes(45) + seconds(7) + milliseconds(250) + microseconds(9));
  // The extra 9 microseconds must not show: texts end at milliseconds, so 7.250009 s reads
  // 07.250Z.
  const struct {
    const char* name;
    V want;
  } cases[] = {
      {"@now", V("2024-02-10 13:45:07.250Z")},
      {"@yesterday", V("2024-02-09 13:45:07.250Z")},
      {"@tomorrow", V("2024-02-11 13:45:07.250Z")},
      {"@second", V(7)},
      {"@minute", V(45)},
      {"@hour", V(13)},
      {"@day", V(10)},
      {"@month", V(2)},
      {"@weekday", V(6)},
      {"@year", V(2024)},
      {"@todayStart", V("2024-02-10 00:00:00.000Z")},
      {"@todayEnd", V("2024-02-10 23:59:59.999Z")},
      {"@monthStart", V("2024-02-01 00:00:00.000Z")},
      {"@monthEnd", V("2024-02-29 23:59:59.999Z")},
      {"@yearStart", V("2024-01-01 00:00:00.000Z")},
      {"@yearEnd", V("2024-12-31 23:59:59.999Z")},
  };
  for (const auto& c : cases) EXPECT_EQ(value(c.name), c.want) << c.name;
}

TEST_F(MacroTest, CalendarEdges) {
  // 2023 is no leap year, so the day before 1 March is 28 February.
  at(sys_days(2023y / March / 1) + hours(8));
  EXPECT_EQ(value("@yesterday"), V("2023-02-28 08:00:00.000Z"));
  EXPECT_EQ(value("@monthEnd"), V("2023-03-31 23:59:59.999Z"));
  at(sys_days(2024y / May / 5));  // a Sunday
  EXPECT_EQ(value("@weekday"), V(0));
  EXPECT_EQ(value("@month"), V(5));
  at(sys_days(2023y / December / 31) + hours(23));
  EXPECT_EQ(value("@tomorrow"), V("2024-01-01 23:00:00.000Z"));
  EXPECT_EQ(value("@monthEnd"), V("2023-12-31 23:59:59.999Z"));
}

TEST_F(MacroTest, OnlyExactNamesAreMacros) {
  EXPECT_EQ(FindIdentifierMacro("@NOW"), nullptr);
  EXPECT_EQ(FindIdentifierMacro("now"), nullptr);

  at(sys_days(2024y / February / 10));
  testing::ItemsResolver resolver;
  auto expr = FilterData("created > @now && n = @year").BuildExpr(resolver);
  ASSERT_TRUE(expr.has_value());
  auto got = testing::render(*expr);
  // Macros become parameters in the order they appear; @year is bound as a number, not as text.
  EXPECT_EQ(got.sql, "([[r.created]] > {:p1} AND [[r.n]] = {:p2})");
  EXPECT_EQ(got.values, (std::vector<V>{V("2024-02-10 00:00:00.000Z"), V(2024)}));
}

}  // namespace
}  // namespace qs::search
