/*
 * Pins down the conversion from builder notation to SQL. Parameterized cases compare the converted
 * text and the collected parameter names, a second table checks the numberedOnly flag, and a third
 * calls quoteName directly. Many cases cover input that must come through unchanged, such as
 * literals, comments and unfinished placeholders.
 */
#include <gtest/gtest.h>

#include "framework/tools/sqldb/query.h"

namespace qs::sqldb {
namespace {

struct NotationCase {
  const char* name;
  const char* notation;
  const char* sql;
  // In numbering order: the first name belongs to ?1. A repeated parameter is listed once.
  std::vector<std::string> params;
};

class NotationTest : public ::testing::TestWithParam<NotationCase> {};

TEST_P(NotationTest, Converts) {
  const auto& c = GetParam();
  PreparedText p = prepareNotation(c.notation);
  EXPECT_EQ(p.sql, c.sql);
  EXPECT_EQ(p.paramNames, c.params);
}

TEST(NotationTest, NumberedOnlyWhenNoOtherPlaceholderIsWritten) {
  struct Case {
    const char* notation;
    bool numberedOnly;
  };
  // In the second case the ?, :x and $y sit in a literal, a quoted name and a comment, which are
  // copied whole, so the flag stays true. In the last four the mark stands in plain text and
  // clears it.
  for (const auto& c : std::vector<Case>{{"SELECT {:a}, {:b}", true},
                                          {"SELECT '?', \":x\", {:a} -- $y", true},
                                          {"SELECT {:a}, ?", false},
                                          {"SELECT {:a}, :b", false},
                                          {"SELECT @b", false},
                                          {"SELECT $b", false}}) {
    EXPECT_EQ(prepareNotation(c.notation).numberedOnly, c.numberedOnly) << c.notation;
  }
}

// The case with an apostrophe in a comment guards the order of recognition: if the quote in "it's"
// opened a literal, the rest of the text would be copied and {:q} would never become ?1.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotationTest,
    ::testing::Values(
        NotationCase{"table", "SELECT * FROM {{users}}", "SELECT * FROM `users`", {}},
        NotationCase{"column", "SELECT [[name]] FROM t", "SELECT `name` FROM t", {}},
        NotationCase{"dotted", "SELECT [[u.name]] FROM {{main.users}} u", "SELECT `u`.`name` FROM `main`.`users` u",
                     {}},
        NotationCase{"star", "SELECT [[u.*]] FROM t u", "SELECT `u`.* FROM t u", {}},
        NotationCase{"params in order", "[[a]]={:a} AND [[b]]={:b}", "`a`=?1 AND `b`=?2", {"a", "b"}},
        NotationCase{"repeated param keeps its number", "{:a} OR {:b} OR {:a}", "?1 OR ?2 OR ?1", {"a", "b"}},
        NotationCase{"literal untouched", "SELECT 'it''s {{x}} [[y]] {:p}', {:p}",
                     "SELECT 'it''s {{x}} [[y]] {:p}', ?1", {"p"}},
        NotationCase{"quoted names untouched", "SELECT \"{{x}}\", `[[y]]`", "SELECT \"{{x}}\", `[[y]]`", {}},
        NotationCase{"comments untouched", "-- don't {{x}}\nSELECT /* {:p} */ {{y}}",
                     "-- don't {{x}}\nSELECT /* {:p} */ `y`", {}},
        NotationCase{"apostrophe in comment keeps later notation", "SELECT 1 -- it's\n, {:q}", "SELECT 1 -- it's\n, ?1",
                     {"q"}},
        NotationCase{"expression name passes through", "SELECT [[a b]]", "SELECT a b", {}},
        NotationCase{"unfinished placeholders stay", "{{abc [[x {: {:a b} {:}", "{{abc [[x {: {:a b} {:}", {}},
        NotationCase{"placeholders cannot span lines", "{{a\nb}}", "{{a\nb}}", {}},
        NotationCase{"adjacent", "{{t}}.[[c]]{:v}", "`t`.`c`?1", {"v"}}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "params in
      // order" becomes "params_in_order". Names must stay distinct after the replacement.
      std::string n = info.param.name;
      for (char& ch : n) {
        // The cast matters because isalnum is undefined for negative values other than EOF, and
        // char may be signed.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(QuoteNameTest, Forms) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Plain names are quoted part by part, with a lone * left bare. A quote mark, parenthesis or
  // blank makes the whole name pass through.
  for (const auto& c : std::vector<Case>{
           {"users", "`users`"},
           {"a.b", "`a`.`b`"},
           {"t.*", "`t`.*"},
           {"`already`", "`already`"},
           {"\"quoted\"", "\"quoted\""},
           {"COUNT(*)", "COUNT(*)"},
           {"a b", "a b"},
       }) {
    EXPECT_EQ(quoteName(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace qs::sqldb
