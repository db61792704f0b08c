/*
 * Checks the tokenizer through tables of inputs, options and expected tokens, with a second table
 * for the exact error messages. The helper scanAll builds a fresh tokenizer for each case, so no
 * position or flag carries over. The last test calls Scan step by step to tell a failure from the
 * end of the input.
 */
#include "framework/tools/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs::tokenizer {
namespace {

using Tokens = std::vector<std::string>;

// The defaults equal those of a new Tokenizer, so a case names only what it changes.
struct Options {
  std::u32string separators = U",";
  bool keepSeparator = false;
  bool keepEmptyTokens = false;
  bool ignoreParenthesis = false;
};

// Sets every option before the first token is read, since the tokenizer consults them while it
// scans.
Result<Tokens> scanAll(std::string text, const Options& o = {}) {
  Tokenizer t = New(std::move(text));
  t.Separators(o.separators);
  t.KeepSeparator(o.keepSeparator);
  t.KeepEmptyTokens(o.keepEmptyTokens);
  t.IgnoreParenthesis(o.ignoreParenthesis);
  return t.ScanAll();
}

struct Case {
  const char* name;
  std::string text;
  Options options;
  Tokens want;
};

TEST(TokenizerTest, ScanAllSplits) {
  const Options keepEmpty{.keepEmptyTokens = true};
  const Options noParens{.ignoreParenthesis = true};
  // Blanks that separate leave the trim set, which is why the expected tokens keep them, as in
  // "b\t".
  const Options blanks{.separators = U" \t\n", .keepSeparator = true};
  // Quotes, backslashes and parentheses stay in the tokens: they steer the splitting but are not
  // removed. In "f(a, g(b, c)), d" the depth goes 1, 2, 1, 0, so only the last comma splits.
  const Case cases[] = {
      {"empty", "", {}, {}},
      {"blanks only", "  \t ", {}, {}},
      {"trimmed", "a, b ,c", {}, {"a", "b", "c"}},
      {"empty skipped", "a,,b", {}, {"a", "b"}},
      {"empty kept", "a,,b", keepEmpty, {"a", "", "b"}},
      {"blank token kept as empty", "a, ,b", keepEmpty, {"a", "", "b"}},
      {"trailing separator adds nothing", "a,b,", keepEmpty, {"a", "b"}},
      {"parentheses group", "a,(b,c),d", {}, {"a", "(b,c)", "d"}},
      {"nested parentheses", "f(a, g(b, c)), d", {}, {"f(a, g(b, c))", "d"}},
      {"parentheses ignored", "a,(b,c),d", noParens, {"a", "(b", "c)", "d"}},
      {"stray closing parenthesis", "a),b", {}, {"a)", "b"}},
      {"double quotes keep separator", "a, \"b,c\"", {}, {"a", "\"b,c\""}},
      {"single quotes", "'x,y',z", {}, {"'x,y'", "z"}},
      {"back quotes", "`a,b`", {}, {"`a,b`"}},
      {"other quote inside quotes", "\"it's, ok\",b", {}, {"\"it's, ok\"", "b"}},
      {"parenthesis inside quotes", "'(',b", {}, {"'('", "b"}},
      {"escaped quote", "a\\\"b,c", {}, {"a\\\"b", "c"}},
      {"escaped quote inside quotes", "\"a\\\",b\",c", {}, {"\"a\\\",b\"", "c"}},
      {"escaped parenthesis", "a\\(,b", {}, {"a\\(", "b"}},
      {"backslash does not stop a separator", "a\\,b", {}, {"a\\", "b"}},
      {"separator kept, never trimmed", "a b\tc\nd", blanks, {"a ", "b\t", "c\n", "d"}},
      {"non-separator blanks trimmed", "\u00a0a\u0085,\vb\f", {}, {"a", "b"}},
      {"multibyte separator", "a→b → c", {.separators = U"→"}, {"a", "b", "c"}},
      {"multibyte text", "žluť, kůň", {}, {"žluť", "kůň"}},
      {"NUL ends a token", std::string("a\0b", 3), {}, {"a", "b"}},
      {"NUL after a separator ends the input", std::string("a,\0b", 4), {}, {"a"}},
  };
  for (const auto& c : cases) {
    auto got = scanAll(c.text, c.options);
    // Must be fatal, because the next check dereferences `got`; a failure here also skips the
    // remaining cases.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(TokenizerTest, UnbalancedExpressionsFail) {
  // The messages hold the token as quote() writes it, untrimmed: " 'b,c" keeps its leading blank.
  // In the third case the backslash disarms the second quote, so the quoted part never closes.
  const struct {
    std::string text;
    std::string wantMessage;
  } cases[] = {
      {"a,(b", "unbalanced parenthesis or quoted expression: \"(b\""},
      {"a, 'b,c", "unbalanced parenthesis or quoted expression: \" 'b,c\""},
      {"x,\"a\\\"", "unbalanced parenthesis or quoted expression: \"\\\"a\\\\\\\"\""},
      {"(a\nb", "unbalanced parenthesis or quoted expression: \"(a\\nb\""},
  };
  for (const auto& c : cases) {
    auto got = scanAll(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.wantMessage);
  }
}

TEST(TokenizerTest, ScanStopsAtTheErrorAndReportsTheEnd) {
  Tokenizer t("a,(b");
  auto first = t.Scan();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, "a");
  // The token before the faulty one was already delivered; the error comes only when scanning
  // reaches "(b".
  EXPECT_FALSE(t.Scan());

  Tokenizer done("x");
  ASSERT_EQ(done.Scan().value(), std::optional<std::string>("x"));
  auto end = done.Scan();
  // The end of the input is a success holding an empty optional, not an error.
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

}  // namespace
}  // namespace qs::tokenizer
