/*
 * Checks lookup, writing, merging scans and wrapping of a JSON object held as a map. The merging
 * test runs a chain of scans on one map, so its later counts depend on the earlier calls. The
 * error cases each start from a single known entry and expect it to survive.
 */
#include "framework/tools/types/json_map.h"

#include <gtest/gtest.h>

#include <cmath>

#include "framework/tools/types/any_object.h"
#include "framework/tools/types/json_raw.h"

namespace qs::types {
namespace {

TEST(JSONMap, EmptyIsEmptyObject) {
  const JSONMap m;
  EXPECT_EQ(m.MarshalJSON().value(), "{}");
  EXPECT_EQ(m.String(), "{}");
  EXPECT_EQ(m.Value().value(), "{}");
}

TEST(JSONMap, GetSetAndSortedKeys) {
  JSONMap m;
  EXPECT_TRUE(m.Get("missing").isNull());
  m.Set("b", Any(1));
  m.Set("a", Any(Any::List{Any("x"), Any()}));
  // Setting b again replaces the 1, and the output lists a first although b was added first.
  m.Set("b", Any(2.5));
  EXPECT_EQ(m.Get("b"), Any(2.5));
  EXPECT_EQ(m.String(), R"({"a":["x",null],"b":2.5})");
}

TEST(JSONMap, ScanNullGivesEmptyObject) {
  JSONMap m;
  ASSERT_TRUE(m.Scan(Any()));
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.String(), "{}");
  ASSERT_TRUE(m.Scan(""));
  EXPECT_EQ(m.String(), "{}");
}

TEST(JSONMap, ScanMergesMembers) {
  JSONMap m(Any::Map{{"a", Any(1)}, {"b", Any(2)}});
  // Key a is absent from the text and keeps its integer 1, b is replaced outright by an object,
  // and c is added.
  ASSERT_TRUE(m.Scan(R"({"b":{"x":true},"c":3})"));
  EXPECT_EQ(m.Get("a"), Any(1));
  EXPECT_EQ(m.Get("b"), Any(Any::Map{{"x", Any(true)}}));
  EXPECT_EQ(m.Get("c"), Any(3.0));  // JSON numbers read as doubles

  ASSERT_TRUE(m.Scan(R"({"c":4,"c":5})"));  // the last duplicate wins
  EXPECT_EQ(m.Get("c"), Any(5.0));

  ASSERT_TRUE(m.Scan(toAny(JSONRaw(R"({"d":"e"})"))));
  // The four entries are a and b from the start, c from the first scan and d from the raw text.
  EXPECT_EQ(m.size(), 4u);

  ASSERT_TRUE(m.Scan("null"));  // the JSON null empties the map
  EXPECT_TRUE(m.empty());
}

TEST(JSONMap, ScanErrorsKeepTheMap) {
  struct Case {
    const char* name;
    Any value;
    std::string message;  // empty: any reader error
  };
  // The first three values are refused for their kind, a dynamic map included, and their text form
  // appears in quotes. The last two are texts and fail only in parsing or in the check for an
  // object.
  const Case kCases[] = {
      {"integer", Any(5), R"(failed to unmarshal JSONMap[T] value: "5")"},
      {"list", Any(Any::List{Any("a")}), R"(failed to unmarshal JSONMap[T] value: "[a]")"},
      {"map", Any(Any::Map{{"k", Any("v")}}), R"(failed to unmarshal JSONMap[T] value: "map[k:v]")"},
      {"array text", Any("[1]"), "json: cannot unmarshal array into value of type JSONMap"},
      {"broken text", Any("{"), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    JSONMap m(Any::Map{{"keep", Any(true)}});
    const Status s = m.Scan(c.value);
    ASSERT_FALSE(s);
    // An empty expected message means that only the failure matters, so the parser's wording is
    // not pinned.
    if (!c.message.empty()) {
      EXPECT_EQ(s.error().message(), c.message);
    }
    EXPECT_EQ(m.String(), R"({"keep":true})");
  }
}

TEST(JSONMap, UnwritableEntry) {
  JSONMap m;
  // NaN can be stored without complaint; the failure appears only on writing, as an error from
  // Value and as an empty text from String.
  m.Set("x", Any(std::nan("")));
  EXPECT_FALSE(m.Value());
  EXPECT_EQ(m.String(), "");
}

TEST(JSONMap, ObjectForms) {
  const JSONMap m(Any::Map{{"a", Any(1)}});
  const Any wrapped = toAny(m);
  EXPECT_EQ(wrapped.asObject()->toString(), R"({"a":1})");
  // The plain form equals the entries themselves, with the integer 1 still an integer since no
  // JSON round trip takes place.
  EXPECT_EQ(wrapped.asObject()->toAny(), Any(m.entries()));
  ASSERT_NE(objectValue<JSONMap>(wrapped), nullptr);
  EXPECT_EQ(*objectValue<JSONMap>(wrapped), m);
}

}  // namespace
}  // namespace qs::types
