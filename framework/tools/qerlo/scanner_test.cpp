/*
 * Runs the scanner directly, without the parser, and compares the tokens it produces. scanAll
 * flattens a whole text into kind and literal pairs, with an error as a last extra entry, so one
 * table covers both valid and failing input. Function arguments are not part of those pairs and
 * are checked by hand in a test of their own. The placeholder test switches the option on; the
 * main table leaves it off and expects "{" to be refused.
 */
#include "framework/tools/qerlo/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs::qerlo {
namespace {

// Leaves out Meta, so a comparison of Tok values says nothing about function arguments. The
// defaulted equality is what lets whole vectors be compared.
struct Tok {
  TokenType type;
  std::string literal;
  friend bool operator==(const Tok&, const Tok&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Tok;
// it makes failed comparisons readable.
void PrintTo(const Tok& t, std::ostream* os) { *os << TokenTypeName(t.type) << ":" << t.literal; }

// Every token up to the end, or the first error as the last entry (type
// Unexpected, literal the message) preceded by the partial token.
std::vector<Tok> scanAll(std::string_view text, ScannerOptions options = {}) {
  Scanner s(text, options);
  std::vector<Tok> out;
  // The bound ends the test with a mismatch, not an endless loop, should the scanner ever stop
  // advancing.
  for (int i = 0; i < 100; ++i) {
    Token t;
    Status st = s.Scan(t);
    // Stored before the status is checked, so the partial token of a failed scan is compared too.
    out.push_back({t.Type, t.Literal});
    if (!st) {
      out.push_back({TokenType::Unexpected, "error: " + st.error().message()});
      break;
    }
    if (t.Type == TokenType::Eof) break;
  }
  return out;
}

using T = TokenType;

TEST(ScannerTest, TokenKinds) {
  struct Case {
    std::string_view text;
    std::vector<Tok> want;
  };
  // Neighbouring tokens need no blank between them, as "1e5" and "a=-1" show. The text with a NUL
  // byte states its length, 3, since a view made from the bare literal would end after "a". The
  // byte \xff is not valid UTF-8 and comes back as the three bytes of U+FFFD.
  const Case cases[] = {
      {"a.b:c_1 @request.x #id",
       {{T::Identifier, "a.b:c_1"},
        {T::Whitespace, " "},
        {T::Identifier, "@request.x"},
        {T::Whitespace, " "},
        {T::Identifier, "#id"},
        {T::Eof, ""}}},
      {"-5 3.25 -.5",
       {{T::Number, "-5"},
        {T::Whitespace, " "},
        {T::Number, "3.25"},
        {T::Whitespace, " "},
        {T::Number, "-.5"},
        {T::Eof, ""}}},
      {"1-2", {{T::Number, "1"}, {T::Number, "-2"}, {T::Eof, ""}}},
      {"1e5", {{T::Number, "1"}, {T::Identifier, "e5"}, {T::Eof, ""}}},
      {"1.2.3", {{T::Number, "1.2"}, {T::Unexpected, "."}, {T::Unexpected, "error: unexpected character '.'"}}},
      {"a@b", {{T::Identifier, "a"}, {T::Identifier, "@b"}, {T::Eof, ""}}},
      {"?!~<=", {{T::Sign, "?!~<="}, {T::Unexpected, "error: invalid sign operator \"?!~<=\""}}},
      {"a=-1", {{T::Identifier, "a"}, {T::Sign, "="}, {T::Number, "-1"}, {T::Eof, ""}}},
      {"||&&", {{T::Join, "||&&"}, {T::Unexpected, "error: invalid join operator \"||&&\""}}},
      {" \t\n", {{T::Whitespace, " \t\n"}, {T::Eof, ""}}},
      {"// note  \nx", {{T::Comment, "note"}, {T::Identifier, "x"}, {T::Eof, ""}}},
      {"(a = ')(' && (b))", {{T::Group, "a = ')(' && (b)"}, {T::Eof, ""}}},
      {"('a\\'b')", {{T::Group, "'a\\'b'"}, {T::Eof, ""}}},
      // Escapes: only a backslash before the opening kind of quote goes.
      {"'it\\'s' \"say \\\"hi\\\"\" 'a\\nb' '\"'",
       {{T::Text, "it's"},
        {T::Whitespace, " "},
        {T::Text, "say \"hi\""},
        {T::Whitespace, " "},
        {T::Text, "a\\nb"},
        {T::Whitespace, " "},
        {T::Text, "\""},
        {T::Eof, ""}}},
      {"'a\\\\'b'", {{T::Text, "a\\'b"}, {T::Eof, ""}}},
      {"'\xff'", {{T::Text, "\xEF\xBF\xBD"}, {T::Eof, ""}}},
      {"'abc", {{T::Text, "'abc"}, {T::Unexpected, "error: invalid quoted text \"'abc\""}}},
      {"x\r", {{T::Identifier, "x"}, {T::Unexpected, "\r"}, {T::Unexpected, "error: unexpected character '\\r'"}}},
      {std::string_view("a\0b", 3),
       {{T::Identifier, "a"},
        {T::Unexpected, std::string("\0", 1)},
        {T::Unexpected, "error: unexpected character '\\x00'"}}},
      {"{:x}", {{T::Unexpected, "{"}, {T::Unexpected, "error: unexpected character '{'"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanAll(c.text), c.want) << c.text;
  }
}

TEST(ScannerTest, FunctionArguments) {
  // One call combines the awkward separators: a comma inside quotes, a blank before a comma, a
  // comment ended by its line feed, and a trailing comma that adds no fifth argument.
  Scanner s("geo(lon, 'a,b' , -1.5, inner(x) // note\n, )");
  Token t;
  ASSERT_TRUE(s.Scan(t).has_value());
  EXPECT_EQ(t.Type, T::Function);
  EXPECT_EQ(t.Literal, "geo");
  ASSERT_EQ(t.Meta.size(), 4u);
  EXPECT_EQ(Tok(t.Meta[0].Type, t.Meta[0].Literal), Tok(T::Identifier, "lon"));
  EXPECT_EQ(Tok(t.Meta[1].Type, t.Meta[1].Literal), Tok(T::Text, "a,b"));
  EXPECT_EQ(Tok(t.Meta[2].Type, t.Meta[2].Literal), Tok(T::Number, "-1.5"));
  EXPECT_EQ(Tok(t.Meta[3].Type, t.Meta[3].Literal), Tok(T::Function, "inner"));
  // An inner call keeps its arguments in its own Meta; they are not merged into those of geo.
  ASSERT_EQ(t.Meta[3].Meta.size(), 1u);
  EXPECT_EQ(t.Meta[3].Meta[0].Literal, "x");

  Scanner empty("f()");
  // Reuses t, which still holds four arguments, so the empty Meta below also proves that Scan
  // resets the token.
  ASSERT_TRUE(empty.Scan(t).has_value());
  EXPECT_EQ(t.Type, T::Function);
  EXPECT_TRUE(t.Meta.empty());
}

TEST(ScannerTest, Placeholders) {
  const ScannerOptions on{.placeholders = true};
  // The parentheses around the expected vector keep the preprocessor from splitting the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ(scanAll("{:user_1}", on), (std::vector<Tok>{{T::Placeholder, "user_1"}, {T::Eof, ""}}));
  EXPECT_EQ(scanAll("'{:x}'", on), (std::vector<Tok>{{T::Text, "{:x}"}, {T::Eof, ""}}));
  // On success the literal is the bare name, but on failure it is the raw text read so far, braces
  // included.
  EXPECT_EQ(scanAll("{:}", on),
            (std::vector<Tok>{{T::Placeholder, "{:}"}, {T::Unexpected, "error: invalid placeholder \"{:}\""}}));
  EXPECT_EQ(scanAll("{x}", on),
            (std::vector<Tok>{{T::Placeholder, "{x"}, {T::Unexpected, "error: invalid placeholder \"{x\""}}));
  EXPECT_EQ(scanAll("{:a-b}", on),
            (std::vector<Tok>{{T::Placeholder, "{:a-"}, {T::Unexpected, "error: invalid placeholder \"{:a-\""}}));

  // The option must also hold inside argument lists, which scanFunctionArgs reads without going
  // back through Scan.
  Scanner s("f({:lon}, 'x')", on);
  Token t;
  ASSERT_TRUE(s.Scan(t).has_value());
  ASSERT_EQ(t.Meta.size(), 2u);
  EXPECT_EQ(t.Meta[0].Type, T::Placeholder);
  EXPECT_EQ(t.Meta[0].Literal, "lon");
}

}  // namespace
}  // namespace qs::qerlo
