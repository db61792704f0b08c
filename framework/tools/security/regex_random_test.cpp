#include "framework/tools/security/regex_random.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include <set>

#include "framework/tools/security/char_class.h"
#include "framework/tools/security/regex_syntax.h"

namespace qs::security {
namespace {

using regex::Op;

constexpr int kRuns = 200;

// Generates `pattern` `runs` times; every text must fully match it.
std::set<std::string> generateAll(const std::string& pattern, std::optional<RegexFlags> flags = std::nullopt,
                                  int runs = kRuns) {
  RE2::Options options;
  options.set_log_errors(false);
  if (flags && !hasFlag(*flags, RegexFlags::PerlX)) options.set_posix_syntax(true);
  if (flags && hasFlag(*flags, RegexFlags::Literal)) options.set_literal(true);
  if (flags && hasFlag(*flags, RegexFlags::FoldCase)) options.set_case_sensitive(false);
  const RE2 re(pattern, options);
  EXPECT_TRUE(re.ok()) << pattern;
  std::set<std::string> seen;
  for (int i = 0; i < runs; ++i) {
    auto text = RandomStringByRegex(pattern, flags);
    if (!text) {
      ADD_FAILURE() << pattern << ": " << text.error().message();
      break;
    }
    EXPECT_TRUE(RE2::FullMatch(*text, re)) << pattern << " gave " << *text;
    seen.insert(*text);
  }
  return seen;
}

TEST(RandomStringByRegexTest, GeneratedTextsMatchTheirPattern) {
  const char* patterns[] = {
      "[a-z0-9]{15}", "a\\d?", "x{10,}", "x{2,}", "x{0}y", "abc", "a|b", "(ab|cd)+", "[^a-z]", "[^\\n]{3}",
      "\\w+\\s\\W", "\\D\\S", "[\\d-z]", "[]a]", "[a-]", "[[:alpha:]][[:^digit:]][[:punct:]]", "a.b", "(?s).",
      "\\x41\\x{263a}\\101", "\\Qa.b*\\E", "\\.\\*\\+\\?", "ħ+é", "[α-ω]{3}", "(?:ab)*c", "(?P<name>x)y",
      "a*?b+?c??", "(?U)a+", "x{3}y{2,4}", "ab|ac|ad", "abc|abd|x", "b|a|ab", "\\C", "[Aa]", "(?i)hello",
      "(?i)[a-z]{5}", "(?i:k)K", "(?i)σ", "[[:word:]]+", "(?i)[^k]", "(a(?i)b)c",
  };
  for (const char* p : patterns) generateAll(p);
}

TEST(RandomStringByRegexTest, UnicodeClassesComeFromTheEnginesTables) {
  // Fewer runs: compiling these classes is slow under the sanitizers.
  const char* patterns[] = {
      "\\pL\\pN", "\\p{Greek}+", "\\PL", "[\\p{Han}\\d]", "\\p{^Lu}", "(?i)\\p{Lu}", "[^\\p{L}\\p{N}]", "\\p{Any}",
  };
  for (const char* p : patterns) generateAll(p, std::nullopt, 40);
}

TEST(RandomStringByRegexTest, CountsAndChoicesFollowThePattern) {
  for (const auto& text : generateAll("x{10,}")) EXPECT_EQ(text, "xxxxxxxxxx");
  for (const auto& text : generateAll("[a-z0-9]{15}")) EXPECT_EQ(text.size(), 15u);
  EXPECT_EQ(generateAll("a{3}"), std::set<std::string>{"aaa"});
  // "?" draws both ways; an alternation of single letters draws each.
  const auto optional = generateAll("a\\d?");
  EXPECT_TRUE(optional.count("a"));
  EXPECT_GT(optional.size(), 1u);
  EXPECT_EQ(generateAll("a|b|c"), (std::set<std::string>{"a", "b", "c"}));
  // Case-insensitive letters come out in either case.
  const auto folded = generateAll("(?i)ab");
  EXPECT_EQ(folded, (std::set<std::string>{"ab", "aB", "Ab", "AB"}));
  // {m,} with m below six reaches up to six.
  std::set<size_t> sizes;
  for (const auto& text : generateAll("x{4,}")) sizes.insert(text.size());
  EXPECT_EQ(sizes, (std::set<size_t>{4, 5, 6}));
}

TEST(RandomStringByRegexTest, OtherFlagSets) {
  EXPECT_EQ(generateAll("a.b*", RegexFlags::Literal), std::set<std::string>{"a.b*"});
  generateAll("a**b", RegexFlags::POSIX);  // stacked repetitions are fine in POSIX syntax
  for (const auto& text : generateAll("abc", RegexFlags::Perl | RegexFlags::FoldCase)) EXPECT_EQ(text.size(), 3u);
  // Without ClassNL a negated class never gives a newline.
  for (const auto& text : generateAll("[^a-z]", RegexFlags::PerlX)) EXPECT_EQ(text.find('\n'), std::string::npos);
}

// Compiled patterns are kept per pattern and flags: one pattern under
// other flags is a pattern of its own.
TEST(RandomStringByRegexTest, ThePatternUnderOtherFlagsIsCompiledAfresh) {
  EXPECT_EQ(generateAll("abc"), std::set<std::string>{"abc"});
  EXPECT_GT(generateAll("abc", RegexFlags::Perl | RegexFlags::FoldCase).size(), 1u);
  EXPECT_EQ(generateAll("abc", RegexFlags::Literal), std::set<std::string>{"abc"});
  EXPECT_EQ(generateAll("a.c", RegexFlags::Literal), std::set<std::string>{"a.c"});
  EXPECT_GT(generateAll("a.c").size(), 1u);
  EXPECT_EQ(generateAll("abc"), std::set<std::string>{"abc"});
}

TEST(RandomStringByRegexTest, UngeneratableNodesFailWithTheirKind) {
  struct Case {
    std::string pattern;
    RegexFlags flags;
    int op;
  };
  const Case cases[] = {
      {"^abc", RegexFlags::Perl, 9},     {"", RegexFlags::Perl, 2},          {"abc$", RegexFlags::Perl, 10},
      {"\\Aa", RegexFlags::Perl, 9},     {"a\\z", RegexFlags::Perl, 10},     {"\\bx", RegexFlags::Perl, 11},
      {"x\\B", RegexFlags::Perl, 12},    {"(?m)^a", RegexFlags::Perl, 7},    {"(?m)a$", RegexFlags::Perl, 8},
      {"()", RegexFlags::Perl, 2},       {"(?:)", RegexFlags::Perl, 2},      {"(?i)", RegexFlags::Perl, 2},
      {"a(?:)b", RegexFlags::Perl, 2},   {"^a", RegexFlags::POSIX, 7},       {"a$", RegexFlags::POSIX, 8},
      {"x+^", RegexFlags::Perl, 9},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 5; ++i) {
      auto r = RandomStringByRegex(c.pattern, c.flags);
      ASSERT_FALSE(r.has_value()) << c.pattern << " gave " << *r;
      EXPECT_EQ(r.error().message(), "unsupported pattern operator " + std::to_string(c.op)) << c.pattern;
    }
  }
  // "ab|a" factors into a(?:b|): the empty alternative fails when drawn.
  std::set<std::string> outcomes;
  for (int i = 0; i < kRuns; ++i) {
    auto r = RandomStringByRegex("ab|a");
    outcomes.insert(r ? *r : r.error().message());
  }
  EXPECT_EQ(outcomes, (std::set<std::string>{"ab", "unsupported pattern operator 2"}));
}

TEST(RandomStringByRegexTest, ParseErrorsAreTheEnginesOwn) {
  struct Case {
    std::string pattern;
    std::string error;
  };
  const Case cases[] = {
      {"(", "missing ): ("},
      {"a**", "bad repetition operator: **"},
      {"[z-a]", "invalid character class range: z-a"},
      {"x{1001}", "invalid repetition size: {1001}"},
      {"\\pX", "invalid character class range: \\pX"},
      {"\\1", "invalid escape sequence: \\1"},
  };
  for (const auto& c : cases) {
    auto r = RandomStringByRegex(c.pattern);
    ASSERT_FALSE(r.has_value()) << c.pattern;
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto posix = RandomStringByRegex("\\d", RegexFlags::POSIX);
  EXPECT_FALSE(posix.has_value());
}

TEST(RandomStringByRegexTest, EmptyClassHasNothingToDraw) {
  auto r = RandomStringByRegex("[^\\x00-\\x{10FFFF}]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no runes to choose from");
}

TEST(RandomStringByRegexTest, RunawayExpressionsAreBounded) {
  std::string deep(300, '(');
  deep += "a" + std::string(300, ')');
  auto r = RandomStringByRegex(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "expression nests too deeply");

  // Long alternatives sharing prefixes factor level by level.
  std::string prefixes = "a";
  for (int i = 2; i <= 300; ++i) prefixes += "|" + std::string(static_cast<size_t>(i), 'a');
  auto factored = RandomStringByRegex(prefixes);
  ASSERT_FALSE(factored.has_value());
  EXPECT_EQ(factored.error().message(), "expression nests too deeply");

  // Forty nested "+" repeat at least 1-6 times each.
  std::string nested = "a";
  for (int i = 0; i < 40; ++i) nested = "(?:" + nested + ")+";
  auto big = RandomStringByRegex(nested);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().message() == "pattern needs too many steps to generate" ||
              big.error().message() == "generated text exceeds 1048576 bytes")
      << big.error().message();
}

TEST(RegexSyntaxTest, TreeShapesDecideTheNodeKinds) {
  struct Case {
    std::string pattern;
    Op op;
    std::vector<Op> subs;
  };
  const Case cases[] = {
      {"abc", Op::Literal, {}},
      {"[a]", Op::Literal, {}},
      {"[Aa]", Op::Literal, {}},
      {"a|b", Op::CharClass, {}},
      {"a|[bc]|.", Op::AnyCharNotNL, {}},
      {"(?s:a|.)", Op::AnyChar, {}},
      {"a|bc", Op::Alternate, {Op::Literal, Op::Literal}},
      {"ab|a", Op::Concat, {Op::Literal, Op::Alternate}},
      {"abc|abd", Op::Concat, {Op::Literal, Op::CharClass}},
      {"[ab]x|[ab]y", Op::Concat, {Op::CharClass, Op::CharClass}},
      {"b|a|ab", Op::Alternate, {Op::CharClass, Op::Literal}},
      {"a|", Op::Alternate, {Op::Literal, Op::EmptyMatch}},
      {"x{10,}", Op::Repeat, {Op::Literal}},
      {"(x)", Op::Capture, {Op::Literal}},
      {"ab*", Op::Concat, {Op::Literal, Op::Star}},
      {"^abc", Op::Concat, {Op::BeginText, Op::Literal}},
      {"", Op::EmptyMatch, {}},
  };
  for (const auto& c : cases) {
    auto tree = regex::parse(c.pattern, RegexFlags::Perl);
    ASSERT_TRUE(tree.has_value()) << c.pattern << ": " << tree.error().message();
    EXPECT_EQ(tree->op, c.op) << c.pattern;
    std::vector<Op> subs;
    for (const auto& s : tree->subs) subs.push_back(s.op);
    EXPECT_EQ(subs, c.subs) << c.pattern;
  }
  auto repeat = regex::parse("x{10,}", RegexFlags::Perl).value();
  EXPECT_EQ(repeat.min, 10);
  EXPECT_EQ(repeat.max, -1);
  auto folded = regex::parse("[Aa]", RegexFlags::Perl).value();
  EXPECT_TRUE(folded.foldCase);
  EXPECT_EQ(folded.runes, std::vector<char32_t>{U'A'});
}

TEST(RuneFromPairsTest, ChecksThePairsBeforeDrawing) {
  struct Case {
    std::vector<char32_t> pairs;
    std::string error;
  };
  const Case cases[] = {
      {{'a', 'z', 'q'}, "invalid pairs slice: odd number of elements"},
      {{'a', 'c', 'z', 'a'}, "invalid range: start 'z' > end 'a'"},
      {{}, "no runes to choose from"},
  };
  for (const auto& c : cases) {
    auto r = regex::randomRuneFromPairs(c.pairs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
  std::set<char32_t> drawn;
  const std::vector<char32_t> pairs{'a', 'b', 'x', 'x'};
  for (int i = 0; i < kRuns; ++i) drawn.insert(regex::randomRuneFromPairs(pairs).value());
  EXPECT_EQ(drawn, (std::set<char32_t>{'a', 'b', 'x'}));
}

}  // namespace
}  // namespace qs::security
