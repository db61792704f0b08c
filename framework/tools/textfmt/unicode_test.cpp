#include "framework/tools/textfmt/textfmt.h"

#include <gtest/gtest.h>

namespace qs::textfmt {
namespace {

TEST(EqualFold, SimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"tokenKey", "TOKENKEY", true},
      {"email", "emails", false},
      {"", "", true},
      {"Kelvin", "\u212Aelvin", true},      // Kelvin sign
      {"\u00C9t\u00E9", "\u00E9T\u00C9", true},  // Été
      {"\u03A3", "\u03C2", true},           // capital sigma, final sigma
      {"stra\u00DFe", "STRASSE", false},    // folding is one code point to one
      {"\u00DF", "\u1E9E", true},           // sharp s, capital sharp s
      {"i", "\u0130", false},               // dotted capital I is Turkic-only
      {"I", "\u0131", false},               // dotless small i
      {"user_Posts2", "USER_posts2", true},  // ASCII beside ASCII, then runes
      {"ab\u212A", "AbK", true},
      {"\u017Fs", "Ss", true},               // long s
      {"@[", "`{", false},                   // neighbours of the letters stay apart
      {"abc", "ab", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

TEST(EqualFoldAscii, OnlyAsciiLettersFold) {
  EXPECT_TRUE(equalFoldAscii("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equalFoldAscii("as", "ass"));
  EXPECT_FALSE(equalFoldAscii("\u00C9", "\u00E9"));  // bytes 0x89 and 0xA9: É folds only under Unicode rules
  EXPECT_EQ(toLowerAscii("Users_\u00C9X"), "users_\u00C9x");  // only A-Z, as SQLite's LOWER
  EXPECT_FALSE(equalFoldAscii("@", "`"));            // neighbours of the letters stay apart
  EXPECT_FALSE(equalFoldAscii("[", "{"));
}

TEST(TrimSpace, UnicodeBlanks) {
  EXPECT_EQ(trimSpace(" \t\n a b \u00A0\u3000"), "a b");
  EXPECT_EQ(trimSpace("\v\f\r"), "");
}

}  // namespace
}  // namespace qs::textfmt
