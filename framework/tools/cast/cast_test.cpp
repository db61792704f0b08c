#include "framework/tools/cast/cast.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "framework/tools/types/any_object.h"
#include "framework/tools/types/date_time.h"

namespace qs::cast {
namespace {

struct StringCase {
  const char* name;
  Any input;
  std::string want;
};

TEST(CastTest, ToString) {
  const StringCase cases[] = {
      {"null", Any(), ""},
      {"text", Any("abc"), "abc"},
      {"true", Any(true), "true"},
      {"false", Any(false), "false"},
      {"int", Any(-42), "-42"},
      {"integral double", Any(12.0), "12"},
      {"fraction", Any(12.5), "12.5"},
      {"1e21 without exponent", Any(1e21), "1000000000000000000000"},
      {"small", Any(0.000001), "0.000001"},
      {"shortest", Any(0.1), "0.1"},
      {"nan", Any(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {"list", Any(Any::List{Any("a")}), ""},
      {"map", Any(Any::Map{{"a", Any(1)}}), ""},
      {"typed value", types::toAny(types::DateTime::parse("2024-01-02 03:04:05.678Z")),
       "2024-01-02 03:04:05.678Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToString(c.input), c.want) << c.name;
}

struct FloatCase {
  const char* name;
  Any input;
  double want;
};

TEST(CastTest, ToFloat) {
  const double inf = std::numeric_limits<double>::infinity();
  const FloatCase cases[] = {
      {"null", Any(), 0},
      {"int", Any(7), 7},
      {"double", Any(-2.5), -2.5},
      {"true", Any(true), 1},
      {"false", Any(false), 0},
      {"text", Any("12.5"), 12.5},
      {"empty text", Any(""), 0},
      {"leading blank", Any(" 12"), 0},
      {"trailing blank", Any("12 "), 0},
      {"signed", Any("-3e2"), -300},
      {"plus sign", Any("+.5"), 0.5},
      {"out of range", Any("1e400"), 0},
      {"underflow keeps its value", Any("1e-400"), 0},
      {"Infinity", Any("Infinity"), inf},
      {"-inf", Any("-inf"), -inf},
      {"INF", Any("INF"), inf},
      {"hex with exponent", Any("0x1p-2"), 0.25},
      {"hex without exponent", Any("0x10"), 0},
      {"garbage", Any("12abc"), 0},
      {"word", Any("abc"), 0},
      {"nan with payload", Any("nan(1)"), 0},
      {"signed nan", Any("-nan"), 0},
      {"list", Any(Any::List{}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ToFloat(c.input), c.want) << c.name;
  EXPECT_TRUE(std::isnan(ToFloat(Any("NaN"))));
  EXPECT_TRUE(std::isnan(ToFloat(Any("nan"))));
}

TEST(CastTest, ToInt) {
  struct Case {
    const char* name;
    Any input;
    int64_t want;
  };
  const Case cases[] = {
      {"int", Any(5), 5},
      {"double truncates", Any(-2.9), -2},
      {"text integer exact", Any("9007199254740993"), 9007199254740993},
      {"text float", Any("12.7"), 12},
      {"plus sign", Any("+12"), 12},
      {"saturates", Any(1e30), std::numeric_limits<int64_t>::max()},
      {"nan", Any("NaN"), 0},
      {"bool", Any(true), 1},
      {"garbage", Any("x"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ToInt(c.input), c.want) << c.name;
}

TEST(CastTest, ToBool) {
  struct Case {
    Any input;
    bool want;
  };
  const Case cases[] = {
      {Any(true), true},    {Any(false), false}, {Any(2), true},       {Any(0), false},
      {Any(0.5), true},     {Any("1"), true},    {Any("t"), true},     {Any("T"), true},
      {Any("TRUE"), true},  {Any("true"), true}, {Any("True"), true},  {Any("tRUE"), false},
      {Any("yes"), false},  {Any("on"), false},  {Any("0"), false},    {Any("False"), false},
      {Any(), false},       {Any(""), false},    {Any(Any::List{Any(1)}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ToBool(c.input), c.want) << ToString(c.input);
}

TEST(CastTest, ToStringMap) {
  const Any::Map m{{"a", Any(1)}};
  EXPECT_EQ(ToStringMap(Any(m)), m);
  const Any::Map decoded = ToStringMap(Any(R"({"a":1,"b":"x"})"));
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded.at("a"), Any(1.0));
  EXPECT_TRUE(ToStringMap(Any("[1,2]")).empty());
  EXPECT_TRUE(ToStringMap(Any("not json")).empty());
  EXPECT_TRUE(ToStringMap(Any(3)).empty());
  EXPECT_TRUE(ToStringMap(Any()).empty());
}

}  // namespace
}  // namespace qs::cast
