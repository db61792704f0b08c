/*
 * Checks arrays of texts and arrays of objects through writing, scanning and wrapping in a dynamic
 * value. The scan tests start from a filled sequence, so that replacing, clearing and leaving it
 * alone can be told apart.
 */
#include "framework/tools/types/json_array.h"

#include <gtest/gtest.h>

#include "framework/tools/types/any_object.h"
#include "framework/tools/types/json_raw.h"

namespace qs::types {
namespace {

using Texts = JSONArray<std::string>;
using Objects = JSONArray<JSONMap>;

TEST(JSONArray, EmptyIsEmptyArray) {
  EXPECT_EQ(Texts().String(), "[]");
  EXPECT_EQ(Texts().Value().value(), "[]");
  EXPECT_EQ(Objects().MarshalJSON().value(), "[]");
}

TEST(JSONArray, TextsWritten) {
  const Texts t{"a", "<b>", ""};
  // Angle brackets are written as unicode escapes, and an empty text stays an element instead of
  // being dropped.
  EXPECT_EQ(t.String(), R"(["a","\u003cb\u003e",""])");
}

TEST(JSONArray, ScanReplacesTheSequence) {
  Texts t{"old1", "old2", "old3"};
  // Three old elements give way to three new ones with nothing appended, and the null in the
  // middle reads as an empty text.
  ASSERT_TRUE(t.Scan(R"(["a", null, "b"])"));
  EXPECT_EQ(t, (Texts{"a", "", "b"}));
  ASSERT_TRUE(t.Scan(toAny(JSONRaw(R"(["z"])"))));
  EXPECT_EQ(t, (Texts{"z"}));
  ASSERT_TRUE(t.Scan(Any()));
  EXPECT_TRUE(t.empty());

  // The sequence is refilled before each scan, since an already empty one would pass even if
  // nothing were cleared.
  t = Texts{"x"};
  ASSERT_TRUE(t.Scan(""));
  EXPECT_TRUE(t.empty());
  t = Texts{"x"};
  ASSERT_TRUE(t.Scan("null"));
  EXPECT_TRUE(t.empty());
}

TEST(JSONArray, ObjectsReadAndWritten) {
  Objects o;
  ASSERT_TRUE(o.Scan(R"([{"b":1,"a":[true]},{},null])"));
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].Get("b"), Any(1.0));
  // Keys within each object come out sorted, so a precedes b although the input had b first, and
  // the null element returns as {}.
  EXPECT_EQ(o.String(), R"([{"a":[true],"b":1},{},{}])");
  EXPECT_EQ(toAny(o).asObject()->toAny(),
            Any(Any::List{Any(o[0].entries()), Any(Any::Map{}), Any(Any::Map{})}));
}

TEST(JSONArray, ScanErrorsKeepTheSequence) {
  struct Case {
    const char* name;
    Any value;
    std::string message;  // empty: any reader error
  };
  // In the first case "a" is valid and only the second element fails, which shows that no partial
  // result is stored. The last two values hold no JSON text and are refused before parsing.
  const Case kCases[] = {
      {"number element", Any(R"(["a",1])"), "json: cannot unmarshal number into value of type string"},
      {"object text", Any(R"({"a":"b"})"), "json: cannot unmarshal object into value of type JSONArray"},
      {"broken text", Any("[\"a\""), ""},
      {"integer", Any(5), R"(failed to unmarshal JSONArray value: "5")"},
      {"list", Any(Any::List{Any("a"), Any("b")}), R"(failed to unmarshal JSONArray value: "[a b]")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Texts t{"keep"};
    const Status s = t.Scan(c.value);
    ASSERT_FALSE(s);
    if (!c.message.empty()) {
      EXPECT_EQ(s.error().message(), c.message);
    }
    EXPECT_EQ(t, (Texts{"keep"}));
  }

  Objects o;
  const Status s = o.Scan("[{}, 1]");
  ASSERT_FALSE(s);
  // The error names JSONMap because the element was of the wrong kind, not the array around it.
  EXPECT_EQ(s.error().message(), "json: cannot unmarshal number into value of type JSONMap");
}

TEST(JSONArray, ObjectForms) {
  const Texts t{"a", "b"};
  const Any wrapped = toAny(t);
  EXPECT_EQ(wrapped.asObject()->toString(), R"(["a","b"])");
  EXPECT_EQ(wrapped.asObject()->toAny(), Any(Any::List{Any("a"), Any("b")}));
  ASSERT_NE(objectValue<Texts>(wrapped), nullptr);
  EXPECT_EQ(*objectValue<Texts>(wrapped), t);
}

}  // namespace
}  // namespace qs::types
