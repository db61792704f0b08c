/*
 * Checks the four text functions against tables of input and expected output, one table for each
 * function. The loops use EXPECT and print the input, so a wrong row is named and the rows after
 * it still run.
 */
#include "framework/tools/inflector/inflector.h"

#include <gtest/gtest.h>

#include <string>

namespace qs::inflector {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(InflectorTest, UcFirst) {
  // The invalid literal is split after its hex escape because such an escape takes in every hex
  // digit that follows, and a, b and c are hex digits.
  const Case cases[] = {
      {"", ""},
      {" a", " a"},
      {"hello world", "Hello world"},
      {"Hello", "Hello"},
      {"ýes", "Ýes"},          // two-byte code point
      {"ǆemal", "Ǆemal"},      // upper case, not title case
      {"1abc", "1abc"},
      {"\xff" "abc", "\xff" "abc"},  // invalid UTF-8 left alone
  };
  for (const auto& c : cases) EXPECT_EQ(UcFirst(c.in), c.want) << c.in;
}

TEST(InflectorTest, Columnify) {
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"hello; world", "helloworld"},
      {"a.b*c-d_e@f#g", "a.b*c-d_e@f#g"},
      {"(id) AS `x`", "idASx"},
      {"názov", "nzov"},  // non-ASCII letters are not column characters
      {"a'\"b\\c", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(Columnify(c.in), c.want) << c.in;
}

TEST(InflectorTest, Sentenize) {
  // Blank input must not turn into a lone full stop.
  const Case cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"\u00a0\u2003", ""},  // Unicode blanks trim too
      {"  hello world  ", "Hello world."},
      {"hello world!", "Hello world!"},
      {"what?", "What?"},
      {"done.", "Done."},
      {"a", "A."},
      {"éclair", "Éclair."},
  };
  for (const auto& c : cases) EXPECT_EQ(Sentenize(c.in), c.want) << c.in;
}

TEST(InflectorTest, Snakecase) {
  // Separators at either end add no underscore, and a run of them gives just one, as in a__b. The
  // bytes of é form such a run too.
  const Case cases[] = {
      {"", ""},
      {" -_ ", ""},
      {"fooBar baz", "foo_bar_baz"},
      {"IDCard", "idcard"},
      {"a__b", "a_b"},
      {"AddUsers", "add_users"},
      {"ABCDef", "abcdef"},
      {"_leading and trailing_", "leading_and_trailing"},
      {"user2Name", "user2_name"},
      {"héllo wörld", "h_llo_w_rld"},  // non-ASCII letters separate
      {"Über", "ber"},
      {"already_snake_case", "already_snake_case"},
  };
  for (const auto& c : cases) EXPECT_EQ(Snakecase(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qs::inflector
