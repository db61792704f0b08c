/*
 * Tests list membership, plain and by pattern, and the flattening of loosely typed values. Most
 * cases sit in tables whose names state the rule they show. The pattern tests share one cache for
 * the whole process, so a test may find entries that an earlier one left there. TextObject
 * supplies the typed values that the flattening cases need.
 */
#include "framework/tools/list/list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qs::list {
namespace {

using Texts = std::vector<std::string>;

TEST(ListTest, ExistInSlice) {
  const Texts names{"a", "b"};
  EXPECT_TRUE(ExistInSlice(std::string("b"), names));
  EXPECT_FALSE(ExistInSlice(std::string("B"), names));
  EXPECT_FALSE(ExistInSlice(std::string(""), Texts{}));
  // The item and the elements may differ in type as long as they compare equal, so a string_view
  // is found among strings.
  EXPECT_TRUE(ExistInSlice(std::string_view("a"), names));
  // A braced list cannot be deduced as a range, so this call goes to the initializer_list
  // overload, while the vector below takes the range overload.
  EXPECT_TRUE(ExistInSlice(3, {1, 2, 3}));
  EXPECT_FALSE(ExistInSlice(4, std::vector<int>{1, 2, 3}));
}

// An entry counts as a pattern only with both anchors. "^us.*" is therefore compared as plain text
// and does not match "users", and "us.*" matches only itself. The unclosed group in "^(us$" does
// not compile, so that entry matches nothing and the search moves on to the next one.
TEST(ListTest, ExistInSliceWithRegex) {
  const struct {
    const char* name;
    std::string text;
    Texts list;
    bool want;
  } cases[] = {
      {"pattern matches", "users", {"^us.*$", "posts"}, true},
      {"plain equal", "posts", {"^us.*$", "posts"}, true},
      {"no match", "comments", {"^us.*$", "posts"}, false},
      {"broken pattern skipped, plain item matches", "users", {"^(us$", "users"}, true},
      {"broken pattern alone", "(us", {"^(us$"}, false},
      {"pattern anchored at both ends", "my_users_2", {"^users$", "^us.*$"}, false},
      {"without both anchors an item is plain text", "users", {"^us.*", "us.*$"}, false},
      {"plain text with regex characters", "us.*", {"us.*"}, true},
      {"empty pattern text", "", {"^$"}, true},
      {"alternation", "b", {"^(a|b)$"}, true},
      {"empty list", "users", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExistInSliceWithRegex(c.text, c.list), c.want) << c.name;
  }
  // The same patterns answer the same from the cache.
  EXPECT_TRUE(ExistInSliceWithRegex("users", {"^us.*$"}));
  // A pattern that failed to compile is not kept in the cache, so this compiles it again and must
  // still answer false.
  EXPECT_FALSE(ExistInSliceWithRegex("users", {"^(us$"}));
}

TEST(ListTest, ExistInSliceWithRegexBeyondTheCacheLimit) {
  // More distinct patterns than the cache holds: later ones still match.
  for (int i = 0; i < kPatternCacheLimit + 20; ++i) {
    const std::string n = std::to_string(i);
    const Texts list{"^x" + n + "$"};
    // With 520 distinct patterns and room for 500, at least 20 are never stored. Each pattern is
    // used twice in a row, so those are compiled for both calls and must still give the right
    // answers.
    ASSERT_TRUE(ExistInSliceWithRegex("x" + n, list)) << i;
    // The extra "y" breaks the match at the closing anchor.
    ASSERT_FALSE(ExistInSliceWithRegex("x" + n + "y", list)) << i;
  }
}

TEST(ListTest, ExistInSliceWithRegexFromManyThreads) {
  std::vector<std::thread> threads;
  // The threads only count, and the expectation runs after the joins. Each of 4 threads makes 200
  // calls, and i % 10 gives only item0 to item9, which all match, hence 800.
  std::atomic<int> matches = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (ExistInSliceWithRegex("item" + std::to_string(i % 10), {"^item[0-9]$"})) ++matches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(matches.load(), 800);
}

// A typed value whose JSON form (`plain_`) and text form (`text_`) are set separately, so a case
// can show which of the two was used: a list element goes by its text, a value on its own by its
// JSON form.
class TextObject final : public AnyObject {
 public:
  TextObject(Any plain, std::string text) : plain_(std::move(plain)), text_(std::move(text)) {}
  std::string_view typeName() const override { return "test"; }
  Any toAny() const override { return plain_; }
  std::string toString() const override { return text_; }

 private:
  Any plain_;
  std::string text_;
};

Any object(Any plain, std::string text = "") {
  return Any(Any::Object(std::make_shared<TextObject>(std::move(plain), std::move(text))));
}

// Equality is judged on the final text, not the type: in the mixed list 1, 1.0 and "1" all become
// "1" and leave one item. A text such as "[1,2]" that is valid JSON but holds no texts falls back
// to itself, whereas a typed array of numbers has no text to fall back on and gives nothing.
TEST(ListTest, ToUniqueStringSlice) {
  const struct {
    const char* name;
    Any value;
    Texts want;
  } cases[] = {
      {"null", Any(), {}},
      {"empty text", Any(""), {}},
      {"plain text", Any("a"), {"a"}},
      {"comma text is one item", Any("a,b"), {"a,b"}},
      {"JSON array text", Any(R"(["a","b","a",""])"), {"a", "b"}},
      {"JSON array with null", Any(R"(["a",null,"b"])"), {"a", "b"}},
      {"JSON null text stays text", Any("null"), {"null"}},
      {"bracket text that is not an array of texts", Any("[1,2]"), {"[1,2]"}},
      {"bracket text that is not JSON", Any("[a"), {"[a"}},
      {"list of texts", Any(Any::List{"b", "a", "b", "c", "a"}), {"b", "a", "c"}},
      {"mixed list",
       Any(Any::List{Any(1), Any(2.5), Any(true), Any(false), Any(), Any(1e21), Any(1.0), Any("1")}),
       {"1", "2.5", "true", "false", "1000000000000000000000"}},
      {"nested list and map give nothing", Any(Any::List{Any(Any::List{"x"}), Any(Any::Map{}), Any("y")}),
       {"y"}},
      {"typed element by its text", Any(Any::List{object(Any(), "t1"), object(Any(), "t1")}), {"t1"}},
      {"typed array of texts", object(Any(Any::List{"x", "y", "x"})), {"x", "y"}},
      {"typed array of numbers", object(Any(Any::List{Any(1), Any(2)})), {}},
      {"typed text", object(Any("a")), {}},
      {"number", Any(42), {"42"}},
      {"zero is a text too", Any(0), {"0"}},
      {"bool", Any(true), {"true"}},
      {"map", Any(Any::Map{{"a", Any("b")}}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ToUniqueStringSlice(c.value), c.want) << c.name;
}

}  // namespace
}  // namespace qs::list
