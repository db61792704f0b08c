/*
 * Feeds filter texts to Parse and checks either the shape of the result or the exact error
 * message. The two describe overloads call each other and themselves to print the nested result as
 * one line, so a single string comparison covers structure, operators and token kinds. Tables hold
 * input next to expectation, and a failure prints the input that caused it. Separate tests cover
 * what the printed form leaves out or what needs options: the join of the first item, the nesting
 * limit and placeholders.
 */
#include "framework/tools/qerlo/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::qerlo {
namespace {

// Declared ahead because the overload for groups below calls it before its definition.
std::string describe(const Token& t);

// Joins are printed only between items, so the join stored in the first item is invisible here;
// FirstItemCarriesAnd checks that one. Nested lists come back in parentheses: a=1||(b!=2) prints
// as a = #1 || (b != #2).
std::string describe(const std::vector<ExprGroup>& groups) {
  std::string out;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) out += groups[i].Join == JoinOp::Or ? " || " : " && ";
    if (const auto* e = std::get_if<Expr>(&groups[i].Item)) {
      out += describe(e->Left) + " " + std::string(SignOpText(e->Op)) + " " + describe(e->Right);
    } else {
      out += "(" + describe(std::get<std::vector<ExprGroup>>(groups[i].Item)) + ")";
    }
  }
  return out;
}

// Marks the kind of a token in its printed form, so a wrong kind fails the comparison even when
// the literal is right: 1 prints as #1, '1' as "1" with double quotes, and an identifier stays
// bare.
std::string describe(const Token& t) {
  switch (t.Type) {
    case TokenType::Text:
      return textfmt::quote(t.Literal);
    case TokenType::Number:
      return "#" + t.Literal;
    case TokenType::Placeholder:
      return "{:" + t.Literal + "}";
    case TokenType::Function: {
      std::string out = t.Literal + "(";
      // Arguments may be functions themselves, hence the recursion: a(b(c(1))) prints as
      // a(b(c(#1))).
      for (size_t i = 0; i < t.Meta.size(); ++i) out += (i ? ", " : "") + describe(t.Meta[i]);
      return out + ")";
    }
    default:
      return t.Literal;
  }
}

TEST(ParseTest, Parses) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The first case shows that items stay in one flat list in written order: && and || side by side
  // produce no extra parentheses. The case with the quoted ")" would end its group too early if
  // quotes were ignored.
  const Case cases[] = {
      {"a = 1 && b = 2 || c = 3", "a = #1 && b = #2 || c = #3"},
      {"a=1||(b!=2&&(c?~'x'))", "a = #1 || (b != #2 && (c ?~ \"x\"))"},
      {"(a = ')')", "(a = \")\")"},
      {"title ~ 'it\\'s' // trailing comment", "title ~ \"it's\""},
      {"a = 1 // note\n&& b >= -2.5", "a = #1 && b >= #-2.5"},
      {"\"x\" = 'y'", "\"x\" = \"y\""},
      {"f(a,) = 1", "f(a) = #1"},
      {"f() ?!= g(1, 'x', h)", "f() ?!= g(#1, \"x\", h)"},
      {"a(b(c(1))) = 1", "a(b(c(#1))) = #1"},
      {"@request.auth.id != '' && views > 10", "@request.auth.id != \"\" && views > #10"},
      {"a:each ?> @now", "a:each ?> @now"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    // The streamed message is evaluated only when the assertion fails, so error() is read only if
    // there is an error. A failure also leaves the test, which keeps *got below from being used
    // without a value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(describe(*got), c.want) << c.text;
  }
}

TEST(ParseTest, FirstItemCarriesAnd) {
  auto got = Parse("(a = 1) || b = 2");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Join, JoinOp::And);
  EXPECT_EQ((*got)[1].Join, JoinOp::Or);
}

TEST(ParseTest, Errors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Built from the outside in, as each function adds its prefix to the error of its argument. With
  // three levels allowed, a, b and c use them up and d is refused at its opening parenthesis.
  const std::string nested3 =
      "invalid identifier argument \"b\" in function \"a\": invalid identifier argument \"c\" in function \"b\": "
      "invalid identifier argument \"d\" in function \"c\": max nested function arguments reached (max: 3)";
  // Messages are compared in full, so rewording one in the scanner or parser means changing it
  // here too. The text with a NUL byte passes its length, 15, because a std::string built from the
  // bare literal would stop at the NUL and leave "a = 1", which is a complete filter.
  const Case cases[] = {
      {"", "empty filter expression"},
      {"  \t\n", "empty filter expression"},
      {"// only a comment", "empty filter expression"},
      {"()", "empty filter expression"},
      {"a = 1 && ()", "empty filter expression"},
      {"a", "invalid or incomplete filter expression"},
      {"a =", "invalid or incomplete filter expression"},
      {"a = 1 &&", "invalid or incomplete filter expression"},
      {"(a = 1", "invalid formatted group - missing 1 closing bracket(s)"},
      {"((a = 1)", "invalid formatted group - missing 1 closing bracket(s)"},
      {"(a = 'x)", "invalid quoted text \"'x)\""},
      {"a = 'x", "invalid quoted text \"'x\""},
      {"a = 'x\\'", "invalid quoted text \"'x\\\\'\""},
      {"a = 1\r\n", "unexpected character '\\r'"},
      {std::string("a = 1\0 || b = 2", 15), "unexpected character '\\x00'"},
      {"a\xc3\xa9 = 1", "unexpected character '\xc3\xa9'"},
      {"a = {:x}", "unexpected character '{'"},
      {"a. = 1", "invalid identifier \"a.\""},
      {"a: = 1", "invalid identifier \"a:\""},
      {"@ = 1", "invalid identifier \"@\""},
      {"x = 1.", "invalid number \"1.\""},
      {"x = .5", "unexpected character '.'"},
      {"--1 = 1", "invalid number \"-\""},
      {"a == b", "invalid sign operator \"==\""},
      {"a =< b", "invalid sign operator \"=<\""},
      {"a ! b", "invalid sign operator \"!\""},
      {"a = 1 & b = 2", "invalid join operator \"&\""},
      {"a = 1 &| b = 2", "invalid join operator \"&|\""},
      {"a = 1 / 2", "invalid comment"},
      {"a = b c", "expected && or ||, got \"c\" (identifier)"},
      {"= 1", "expected left operand (identifier, function, text or number), got \"=\" (sign)"},
      {"a 'x'", "expected a sign operator, got \"x\" (text)"},
      {"a = ||", "expected right operand (identifier, function text or number), got \"||\" (join)"},
      // A group never swallows the incomplete comparison before it.
      {"a (b = 1)", "expected a sign operator, got \"b = 1\" (group)"},
      {"a = (b = 1)", "expected right operand (identifier, function text or number), got \"b = 1\" (group)"},
      {"a = 1 (b = 2)", "expected && or ||, got \"b = 2\" (group)"},
      {"f(a b) = 1", "expected comma after the last argument in function \"f\""},
      {"f(,a) = 1", "unexpected comma in function \"f\""},
      {"f(a,,b) = 1", "unexpected comma in function \"f\""},
      {"f(a", "invalid or incomplete function \"f\" (expected ')')"},
      {"f(=) = 1", "unsupported argument character '=' in function \"f\""},
      {"f(/x) = 1", "failed to scan comment in function \"f\": invalid comment"},
      {"f('x) = 1", "invalid text argument \"'x) = 1\" in function \"f\": invalid quoted text \"'x) = 1\""},
      {"f(1.) = 1", "invalid number argument \"1.\" in function \"f\": invalid number \"1.\""},
      {"f(a.) = 1", "invalid identifier argument \"a.\" in function \"f\": invalid identifier \"a.\""},
      {"_(1) = 1", "invalid function name \"_\""},
      {"a(b(c(d(1)))) = 1", nested3},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " parsed as " << describe(*got);
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

TEST(ParseTest, GroupNestingBudget) {
  // nested(2) gives "((a = 1))".
  auto nested = [](int depth) { return std::string(depth, '(') + "a = 1" + std::string(depth, ')'); };
  auto within = Parse(nested(kMaxGroupDepth));
  ASSERT_TRUE(within.has_value()) << within.error().message();

  // One level past the limit has to fail, which pins the boundary from both sides. The inputs
  // follow kMaxGroupDepth, but the expected messages spell out 64 and must be changed together
  // with the constant.
  auto beyond = Parse(nested(kMaxGroupDepth + 1));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message(), "max nested groups reached (max: 64)");

  // A hostile text of many thousand parentheses fails at the budget
  // instead of recursing once per parenthesis.
  auto hostile = Parse(nested(20000));
  ASSERT_FALSE(hostile.has_value());
  EXPECT_EQ(hostile.error().message(), "max nested groups reached (max: 64)");
}

TEST(ParseTest, Placeholders) {
  const ScannerOptions on{.placeholders = true};
  // Outside quotes the marks become placeholders, also as function arguments; {:z} sits inside a
  // quoted text and stays plain characters.
  auto got = Parse("a = {:x} && f({:y}) != 'keep {:z}'", on);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(describe(*got), "a = {:x} && f({:y}) != \"keep {:z}\"");

  // A group is parsed from its own inner text, so this fails if the options are not handed on to
  // the nested level.
  auto grouped = Parse("(a = {:x})", on);
  ASSERT_TRUE(grouped.has_value()) << grouped.error().message();
  EXPECT_EQ(describe(*grouped), "(a = {:x})");
}

}  // namespace
}  // namespace qs::qerlo
