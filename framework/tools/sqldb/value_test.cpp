/*
 * Pins the conversions of Value in both directions and the column lookup of Row. One table runs
 * every loose reading over the same inputs, and two small object types drive the choice fromAny
 * makes between JSON text and plain text.
 */
#include <gtest/gtest.h>

#include "framework/tools/sqldb/value.h"

namespace qs::sqldb {
namespace {

// One input with the result expected from each of the five readings.
struct ReadingCase {
  Value v;
  std::string text;
  int64_t i;
  double d;
  bool b;
  std::string debug;
};

// The cases cover the edges: 1e21 saturates as an integer, " 3.5 " is trimmed for numbers but kept
// as text, and "17" is a number yet not true. The blob is built with an explicit length so that
// its zero byte survives, giving X'610062'.
TEST(ValueTest, LooseReadings) {
  std::vector<ReadingCase> cases = {
      {Value(), "", 0, 0, false, "NULL"},
      {Value(42), "42", 42, 42, true, "42"},
      {Value(0), "0", 0, 0, false, "0"},
      {Value(-2.75), "-2.75", -2, -2.75, true, "-2.75"},
      {Value(1e21), "1e+21", std::numeric_limits<int64_t>::max(), 1e21, true, "1e+21"},
      {Value("17"), "17", 17, 17, false, "'17'"},
      {Value(" 3.5 "), " 3.5 ", 3, 3.5, false, "' 3.5 '"},
      {Value("it's"), "it's", 0, 0, false, "'it''s'"},
      {Value("true"), "true", 0, 0, true, "'true'"},
      {Value("1"), "1", 1, 1, true, "'1'"},
      {Value(Blob{std::string("a\0b", 3)}), std::string("a\0b", 3), 0, 0, false, "X'610062'"},
      {Value(true), "1", 1, 1, true, "1"},
  };
  for (const auto& c : cases) {
    // Names the failing case, as EXPECT lets the loop go on.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.v.toText(), c.text);
    EXPECT_EQ(c.v.toInt(), c.i);
    EXPECT_EQ(c.v.toDouble(), c.d);
    EXPECT_EQ(c.v.toBool(), c.b);
    EXPECT_EQ(c.v.debugString(), c.debug);
  }
}

TEST(ValueTest, ToAnyKeepsKinds) {
  EXPECT_TRUE(Value().toAny().isNull());
  EXPECT_EQ(Value(7).toAny(), Any(7));
  EXPECT_EQ(Value(0.5).toAny(), Any(0.5));
  EXPECT_EQ(Value("x").toAny(), Any("x"));
  // A blob comes back as a plain string, so its kind is not kept.
  EXPECT_EQ(Value(Blob{"raw"}).toAny(), Any("raw"));
}

// Its JSON text and toString differ on purpose, so the result shows which one fromAny chose.
class Point final : public AnyObject {
 public:
  std::string_view typeName() const override { return "point"; }
  Any toAny() const override { return Any::Map{{"x", 1}}; }
  std::string toString() const override { return "P(1)"; }
  std::optional<std::string> jsonText() const override { return std::string(R"({"x":1})"); }
};

// Leaves jsonText to the base class; the expected binding is the toString text.
class Stamp final : public AnyObject {
 public:
  std::string_view typeName() const override { return "stamp"; }
  Any toAny() const override { return Any("2024-01-02 03:04:05.000Z"); }
  std::string toString() const override { return "2024-01-02 03:04:05.000Z"; }
};

TEST(ValueTest, FromAny) {
  EXPECT_TRUE(fromAny(Any()).isNull());
  EXPECT_EQ(fromAny(Any(true)), Value(1));
  EXPECT_EQ(fromAny(Any(false)), Value(0));
  EXPECT_EQ(fromAny(Any(5)), Value(5));
  EXPECT_EQ(fromAny(Any(1.5)), Value(1.5));
  EXPECT_EQ(fromAny(Any("s")), Value("s"));
  EXPECT_EQ(fromAny(Any::List{Any(1), Any("a<b")}), Value(R"([1,"a\u003cb"])"));
  // The keys are given as b, a and expected as a, b, which fixes the order of the stored text.
  EXPECT_EQ(fromAny(Any::Map{{"b", 1}, {"a", Any()}}), Value(R"({"a":null,"b":1})"));
  EXPECT_EQ(fromAny(Any(Any::Object(std::make_shared<Point>()))), Value(R"({"x":1})"));
  EXPECT_EQ(fromAny(Any(Any::Object(std::make_shared<Stamp>()))), Value("2024-01-02 03:04:05.000Z"));
}

TEST(RowTest, Lookup) {
  auto columns = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"id", "name", "id"});
  Row row(columns, {Value(1), Value("ann"), Value(2)});
  ASSERT_NE(row.get("id"), nullptr);
  EXPECT_EQ(*row.get("id"), Value(1));  // the first of two columns with that name
  EXPECT_EQ(row["name"], Value("ann"));
  EXPECT_EQ(row.get("missing"), nullptr);
  EXPECT_TRUE(row["missing"].isNull());
  EXPECT_EQ(row.columns(), *columns);
  // A default Row has no column list, so this and the next line exercise the static fallbacks.
  EXPECT_TRUE(Row().columns().empty());
  EXPECT_TRUE(Row()["x"].isNull());
}

}  // namespace
}  // namespace qs::sqldb
