/*
 * Pins the exact bytes of quoted literals, float forms and default value forms, and how the UTF-8
 * decoder and encoder treat broken input. Quoting and float forms run from tables of input and
 * expected text, while the other tests call the functions directly.
 */
#include "framework/tools/textfmt/textfmt.h"

#include <gtest/gtest.h>

namespace qs::textfmt {
namespace {

TEST(Quote, EscapesLikeAQuotedLiteral) {
  struct Case {
    // A std::string rather than a C string, so that the case starting with a NUL byte keeps all
    // three of its bytes.
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // printable emoji kept
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // a format character beyond the BMP
      {"bad\xff", R"("bad\xff")"},
      {"(a", R"("(a")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(QuoteRune, SingleQuotes) {
  EXPECT_EQ(quoteRune('a'), "'a'");
  EXPECT_EQ(quoteRune('\''), R"('\'')");
  EXPECT_EQ(quoteRune('"'), "'\"'");
  EXPECT_EQ(quoteRune('\n'), R"('\n')");
}

TEST(FormatFloat, DefaultForm) {
  // The switch to exponent form is tested from both sides: 123456 (exponent 5) and 0.0001
  // (exponent -4) stay positional, 1e6 and 0.00001 (exponent -5) do not.
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},       {1, "1"},         {1.5, "1.5"},       {-2, "-2"},
      {123456, "123456"}, {1e6, "1e+06"}, {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1e21, "1e+21"}, {1.8446744073709552e19, "1.8446744073709552e+19"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFloat(c.in), c.out) << c.out;
}

TEST(FormatValue, DefaultTextForms) {
  EXPECT_EQ(formatValue(Any()), "<nil>");
  EXPECT_EQ(formatValue(Any(true)), "true");
  EXPECT_EQ(formatValue(Any(42)), "42");
  EXPECT_EQ(formatValue(Any(2.5)), "2.5");
  EXPECT_EQ(formatValue(Any("text")), "text");
  EXPECT_EQ(formatValue(Any(Any::List{Any("a"), Any("b")})), "[a b]");
  EXPECT_EQ(formatValue(Any(Any::List{})), "[]");
  // The keys go in as b, a and must come out sorted; the nested list takes the same form as a
  // top-level one.
  EXPECT_EQ(formatValue(Any(Any::Map{{"b", Any(2)}, {"a", Any(Any::List{Any(1)})}})), "map[a:[1] b:2]");
  std::vector<std::string> items{"x.png", "y.txt"};
  EXPECT_EQ(formatList(items), "[x.png y.txt]");
}

TEST(Utf8, DecodeAndEncode) {
  std::string s = "a\xc3\xa9\xff";
  size_t i = 0;
  bool valid = false;
  EXPECT_EQ(decodeUtf8(s, i, &valid), U'a');
  EXPECT_EQ(decodeUtf8(s, i, &valid), U'\u00e9');
  EXPECT_TRUE(valid);
  EXPECT_EQ(decodeUtf8(s, i, &valid), U'\ufffd');
  EXPECT_FALSE(valid);
  // The three calls share `i` and advance it by 1, 2 and 1 bytes, so their order matters.
  EXPECT_EQ(i, s.size());
  std::string out;
  appendUtf8(out, U'\u00e9');
  appendUtf8(out, 0xD800);  // a surrogate is no code point
  EXPECT_EQ(out, "\xc3\xa9\xef\xbf\xbd");
}

TEST(Utf8, RuneCountCountsInvalidBytesOneEach) {
  EXPECT_EQ(runeCount(""), 0u);
  EXPECT_EQ(runeCount("a\xc3\xa9\xff"), 3u);
  EXPECT_EQ(runeCount("\xe2\x82"), 2u);  // a cut sequence: two invalid bytes
}

}  // namespace
}  // namespace qs::textfmt
