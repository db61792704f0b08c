#include "framework/tools/types/json_raw.h"

#include <gtest/gtest.h>

#include <cmath>

#include "framework/tools/types/any_object.h"
#include "framework/tools/types/date_time.h"

namespace qs::types {
namespace {

TEST(JSONRaw, EmptyStandsForNull) {
  const JSONRaw raw;
  EXPECT_EQ(raw.String(), "null");
  EXPECT_EQ(raw.MarshalJSON(), "null");
  EXPECT_EQ(raw.Value(), std::nullopt);
  EXPECT_EQ(plainValue(raw), Any());
}

TEST(JSONRaw, TextKeptByteForByte) {
  JSONRaw raw;
  ASSERT_TRUE(raw.Scan("  {\"b\": 1, \"a\":2}\n"));
  EXPECT_EQ(raw.bytes(), "  {\"b\": 1, \"a\":2}\n");
  EXPECT_EQ(raw.MarshalJSON(), "  {\"b\": 1, \"a\":2}\n");
  EXPECT_EQ(raw.Value(), std::optional<std::string>("  {\"b\": 1, \"a\":2}\n"));

  ASSERT_TRUE(raw.Scan(Any("not json")));  // not checked
  EXPECT_EQ(raw.String(), "not json");

  ASSERT_TRUE(raw.UnmarshalJSON(" [1, 2] "));
  EXPECT_EQ(raw.bytes(), " [1, 2] ");
}

TEST(JSONRaw, ScanOtherKinds) {
  struct Case {
    const char* name;
    Any value;
    std::string bytes;
  };
  const Case kCases[] = {
      {"null", Any(), ""},
      {"raw object", toAny(JSONRaw(" {} ")), " {} "},
      {"map", Any(Any::Map{{"b", Any(1)}, {"a", Any("<x>")}}), R"({"a":"\u003cx\u003e","b":1})"},
      {"number", Any(1.5), "1.5"},
      {"bool", Any(false), "false"},
      {"DateTime object", toAny(DateTime::fromUnix(0)), R"("1970-01-01 00:00:00.000Z")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    JSONRaw raw("previous");
    ASSERT_TRUE(raw.Scan(c.value));
    EXPECT_EQ(raw.bytes(), c.bytes);
  }
}

TEST(JSONRaw, UnwritableValueKeepsBytes) {
  JSONRaw raw("[1]");
  const Status s = raw.Scan(Any(Any::List{Any(std::nan(""))}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(raw.bytes(), "[1]");
}

TEST(JSONRaw, ObjectPlainForm) {
  EXPECT_EQ(toAny(JSONRaw(R"({"a":[1]})")).asObject()->toAny(),
            Any(Any::Map{{"a", Any(Any::List{Any(1.0)})}}));
  EXPECT_EQ(toAny(JSONRaw("{oops")).asObject()->toAny(), Any("{oops"));
  EXPECT_EQ(toAny(JSONRaw()).asObject()->toString(), "null");
}

}  // namespace
}  // namespace qs::types
