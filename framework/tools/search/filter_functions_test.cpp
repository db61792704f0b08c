/*
 * Builds whole filters that call geoDistance or strftime and compares the resulting SQL, or the
 * error message, with fixed text. The filter goes through FilterData with an ItemsResolver, so the
 * checks cover the comparison around a function call as well as the call itself. No database is
 * involved here, and the merging of bound parameters is checked by calling concatUniqueParams
 * directly.
 */
#include "framework/tools/search/filter_functions.h"

#include <gtest/gtest.h>

#include "framework/tools/search/filter.h"
#include "framework/tools/search/testing_resolver.h"

namespace qs::search {
namespace {

using testing::ItemsResolver;
using testing::render;
using V = sqldb::Value;

// Folds success and failure into one string. The "error: " prefix keeps a message from being taken
// for SQL. Bound values are dropped, so the cases see the numbering of placeholders but not what
// they hold.
std::string built(const std::string& filter) {
  ItemsResolver resolver;
  auto expr = FilterData(filter).BuildExpr(resolver);
  if (!expr) return "error: " + expr.error().message();
  return render(*expr).sql;
}

// The expected placeholders are numbered by their first place in the SQL, not by argument order.
// In geoDistance(lon, lat, 13.4, 52.5) the latitude 52.5 is written first and becomes p1, which is
// used twice, 13.4 becomes p2 and the limit 25 becomes p3. A comparison with '' writes the whole
// strftime call twice and repeats the same placeholders.
TEST(FilterFunctionsTest, Sql) {
  const struct {
    std::string filter;
    std::string want;
  } cases[] = {
      {"geoDistance(lon, lat, 13.4, 52.5) < 25",
       "(6371 * acos(cos(radians([[r.lat]])) * cos(radians({:p1})) * cos(radians({:p2}) - radians([[r.lon]])) + "
       "sin(radians([[r.lat]])) * sin(radians({:p1})))) < {:p3}"},
      // The distance is a computed number: "=" compares with IS.
      {"geoDistance(lon, lat, lon, lat) = 0",
       "(6371 * acos(cos(radians([[r.lat]])) * cos(radians([[r.lat]])) * cos(radians([[r.lon]]) - "
       "radians([[r.lon]])) + sin(radians([[r.lat]])) * sin(radians([[r.lat]])))) IS {:p1}"},
      {"strftime('%Y', created) = '2024'", "strftime({:p1},[[r.created]]) = {:p2}"},
      // The null fallback is enforced: never taken as known to be
      // non-empty, though it holds a bound format.
      {"strftime('%Y', created) = a", "COALESCE(strftime({:p1},[[r.created]]), '') = COALESCE([[r.a]], '')"},
      {"strftime('%Y', created, 'start of month', 'utc') != ''",
       "((strftime({:p1},[[r.created]],{:p2},{:p3}) IS NOT '' AND strftime({:p1},[[r.created]],{:p2},{:p3}) IS NOT "
       "NULL))"},
      {"strftime('%Y') = '2024'", "strftime({:p1}) = {:p2}"},
  };
  for (const auto& c : cases) EXPECT_EQ(built(c.filter), c.want) << c.filter;
}

// Positions in the messages count from 0, so the 'x' given as second argument of geoDistance is
// "argument 1". Modifiers of strftime have a count of their own: the 5 after the format and the
// time value is modifier 0.
TEST(FilterFunctionsTest, Errors) {
  // A format, a time value and nine modifiers make 11 arguments, one above the maximum of 10.
  const std::string eleven = "strftime('%Y', created, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i')";
  const struct {
    std::string filter;
    std::string want;
  } cases[] = {
      {"geoDistance(lon, lat, 13.4) < 1",
       "invalid left operand \"geoDistance\" - [geoDistance] expected 4 arguments, got 3"},
      {"geoDistance(lon, 'x', 1, 2) < 1",
       "invalid left operand \"geoDistance\" - [geoDistance] argument 1 must be an identifier or number"},
      {"geoDistance(lon, lat, nope, 2) < 1",
       "invalid left operand \"geoDistance\" - [geoDistance] failed to resolve argument 2: failed to resolve field "
       "\"nope\""},
      {"geoDistance(lon, lat, f(1), 2) < 1",
       "invalid left operand \"geoDistance\" - [geoDistance] argument 2 must be an identifier or number"},
      {"strftime() = 1", "invalid left operand \"strftime\" - [strftime] expected at least 1 arguments, got 0"},
      {"strftime(created) = 1",
       "invalid left operand \"strftime\" - [strftime] expects the first argument to be a format string"},
      {"strftime('%Y', f(1)) = 1",
       "invalid left operand \"strftime\" - [strftime] expects the second argument to be of a valid time-value type"},
      {"strftime('%Y', nope) = 1",
       "invalid left operand \"strftime\" - [strftime] failed to resolve time-value argument: failed to resolve field "
       "\"nope\""},
      {"strftime('%Y', created, 5) = 1",
       "invalid left operand \"strftime\" - [strftime] invalid modifier argument 0 - can be only string"},
      {eleven + " = 1", "invalid left operand \"strftime\" - [strftime] too many arguments (max allowed 10, got 11)"},
      {"geodistance(lon, lat, 1, 2) < 1", "invalid left operand \"geodistance\" - unknown function \"geodistance\""},
  };
  for (const auto& c : cases) EXPECT_EQ(built(c.filter), "error: " + c.want) << c.filter;
}

// A plain "=" on a multi-valued field demands that every value matches. The format call therefore
// has to wrap the value inside the sub-query too, or NOT EXISTS would compare the raw tags with
// '2024'.
TEST(FilterFunctionsTest, StrftimeOfAMultiValuedFieldFormatsEveryValue) {
  ItemsResolver resolver;
  auto expr = FilterData("strftime('%Y', tags) = '2024'").BuildExpr(resolver);
  ASSERT_TRUE(expr.has_value()) << expr.error().message();
  const std::string sql = render(*expr).sql;
  EXPECT_NE(sql.find("SELECT strftime({:p1},[[__mm_r_je.value]]) as [[multiMatchValue]]"), std::string::npos) << sql;
  EXPECT_NE(sql.find("NOT EXISTS"), std::string::npos) << sql;
}

TEST(FilterFunctionsTest, ConcatUniqueParams) {
  sqldb::Params target{{"a", V(1)}};
  EXPECT_TRUE(concatUniqueParams(target, {{"a", V(1)}, {"b", V("x")}}).has_value());
  EXPECT_EQ(target.size(), 2u);
  // The integer 1 and the floating-point 1.0 count as different values, so the same key with both
  // is a conflict.
  auto conflict = concatUniqueParams(target, {{"a", V(1.0)}});
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().message(), "conflicting param key a");
}

}  // namespace
}  // namespace qs::search
