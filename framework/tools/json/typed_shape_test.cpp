/*
 * Exercises the typed readers through a small sample shape and tests the number conversion and
 * list writing directly. readShape parses a text and hands it to readObject with one callback per
 * member. Each table case either names the exact error or describes how the result differs from
 * the defaults, so members that should stay alone are checked too.
 */
#include "framework/tools/json/typed_shape.h"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace qs::json {
namespace {

namespace bj = boost::json;

// Most defaults are neither zero nor empty, so a member left unchanged can be told from one that
// was cleared or overwritten.
struct Shape {
  int32_t small = 7;
  int64_t big = 7;
  std::vector<std::string> names{"kept"};
  std::optional<std::string> rule = "kept";
  std::string skey;
};

// A text that does not parse returns before `s` is touched. The callbacks hold `s` and `ints` by
// reference, which works because readObject runs them before this function returns.
Status readShape(std::string_view text, Shape& s, bool wholeDoubles) {
  QS_ASSIGN_OR_RETURN(bj::value doc, parse(text));
  const IntOptions ints{.type = "int", .wholeDoubles = wholeDoubles};
  return readObject(doc, "shape", "Shape",
                    {
                        {"small", [&](const bj::value& x) { return readInt(x, "shape.small", s.small, ints); }},
                        {"big", [&](const bj::value& x) { return readInt(x, "shape.big", s.big, ints); }},
                        {"names", [&](const bj::value& x) { return readStrings(x, "shape.names", s.names); }},
                        {"rule", [&](const bj::value& x) { return readOptString(x, "shape.rule", s.rule); }},
                        {"skey", [&](const bj::value& x) { return readString(x, "shape.skey", s.skey); }},
                    });
}

// The number cases sit on the edges: 2147483648 is one past the largest int32, 9223372036854775808
// is 2^63, one past the largest int64, and 9.3e18 is a whole double beyond that same end.
TEST(TypedShape, ReadsMembers) {
  struct Case {
    const char* name;
    const char* json;
    bool wholeDoubles;
    std::string error;                   // "" when the read succeeds
    // Left null in the cases that name an error, where it is not called.
    std::function<void(Shape&)> expect;  // applied to the defaults
  } cases[] = {
      {"null leaves plain members, clears optional ones and lists", R"({"small":null,"names":null,"rule":null})",
       false, "", [](Shape& s) {
         s.names.clear();
         s.rule.reset();
       }},
      {"a null list item reads as the empty text", R"({"names":["a",null]})", false, "",
       [](Shape& s) { s.names = {"a", ""}; }},
      {"a list item of another kind fails under the list", R"({"names":["a",1]})", false,
       "json: cannot unmarshal number into field shape.names of type string", nullptr},
      {"a number past a narrow member's range fails", R"({"small":2147483648})", false,
       "json: cannot unmarshal number into field shape.small of type int", nullptr},
      {"the narrow range's ends are taken", R"({"small":-2147483648,"big":9223372036854775807})", false, "",
       [](Shape& s) {
         s.small = -2147483648;
         s.big = 9223372036854775807;
       }},
      {"a number past the 64-bit range fails", R"({"big":9223372036854775808})", false,
       "json: cannot unmarshal number into field shape.big of type int", nullptr},
      {"a whole double is refused unless asked for", R"({"big":2.0})", false,
       "json: cannot unmarshal number into field shape.big of type int", nullptr},
      {"a whole double is taken when asked for", R"({"big":2.0,"small":-3.0})", true, "", [](Shape& s) {
         s.small = -3;
         s.big = 2;
       }},
      {"a fraction never is", R"({"big":2.5})", true, "json: cannot unmarshal number into field shape.big of type int",
       nullptr},
      {"a double past the range is refused", R"({"big":9.3e18})", true,
       "json: cannot unmarshal number into field shape.big of type int", nullptr},
      {"keys fold under Unicode rules (long s)", "{\"\xC5\xBFkey\":\"x\"}", false, "",
       [](Shape& s) { s.skey = "x"; }},
      {"of keys equal under folding the last wins", R"({"SKEY":"folded","skey":"exact","SKey":"last"})", false, "",
       [](Shape& s) { s.skey = "last"; }},
      {"a non-object fails as the shape", R"([1])", false,
       "json: cannot unmarshal array into field shape of type Shape", nullptr},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh shape, so nothing read by one case can hide a fault in the
    // next.
    Shape s;
    Status st = readShape(c.json, s, c.wholeDoubles);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().message();
      // The expected shape starts from the same defaults and `expect` changes only what the
      // document should change. For {"big":2.0,"small":-3.0} that is two members, and the other
      // three must still equal their defaults.
      Shape want;
      c.expect(want);
      EXPECT_EQ(s.small, want.small) << c.name;
      EXPECT_EQ(s.big, want.big) << c.name;
      EXPECT_EQ(s.names, want.names) << c.name;
      EXPECT_EQ(s.rule, want.rule) << c.name;
      EXPECT_EQ(s.skey, want.skey) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      // The whole message is compared, so a text that failed in the parser instead of the reader
      // would not pass for the expected refusal.
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
}

// Each case is a double, a range and the integer it should become, with the ends of the range
// counted as inside. An empty `want` matches only an empty result, so a refusal cannot be mistaken
// for a zero.
TEST(TypedShape, WholeNumberWithinARange) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Up to this value each whole number has its own double. From 2^53 on neighbours start to share
  // one: 2^53 + 1 rounds to 2^53.
  constexpr int64_t kSafe = 9007199254740991;  // 2^53 - 1
  // Doubles from 2^60 up lie 256 apart, so k60 + 1 has none of its own and would round down to
  // k60. Using it as an upper end shows that the range is compared as integers.
  constexpr int64_t k60 = int64_t{1} << 60;
  struct Case {
    const char* what;
    double d;
    int64_t min, max;
    std::optional<int64_t> want;
  } cases[] = {
      {"a whole number inside", 3.0, -1, 10, 3},
      {"the lower end", -1.0, -1, 10, -1},
      {"below it", -2.0, -1, 10, std::nullopt},
      {"a fraction", 2.5, -1, 10, std::nullopt},
      {"not a number", std::nan(""), kMin, kMax, std::nullopt},
      {"the largest exact double count", 9007199254740991.0, -1, kSafe, kSafe},
      {"one past it", 9007199254740992.0, -1, kSafe, std::nullopt},
      {"an upper end no double names exactly", static_cast<double>(k60), 0, k60 + 1, k60},
      {"the least 64-bit integer", -9223372036854775808.0, kMin, kMax, kMin},
      {"2^63, past the 64-bit range", 9223372036854775808.0, kMin, kMax, std::nullopt},
      {"far past it", 1e300, kMin, kMax, std::nullopt},
      {"far below it", -1e300, kMin, kMax, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wholeNumber(c.d, c.min, c.max), c.want) << c.what;
}

// writeStrings begins with a key, so the object has to be opened first and closed after the last
// list.
TEST(TypedShape, WritesStringLists) {
  Writer w;
  w.beginObject();
  writeStrings(w, "a", {});
  writeStrings(w, "b", {"x", "<y>"});
  w.endObject();
  EXPECT_EQ(w.str(), R"({"a":[],"b":["x","\u003cy\u003e"]})");
}

}  // namespace
}  // namespace qs::json
