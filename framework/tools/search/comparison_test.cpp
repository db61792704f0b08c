/*
 * Pins the exact text that the LIKE helpers and the sub-query builder give, so a change in spacing
 * or parentheses of the SQL fails here just like a change in meaning. The LIKE cases check the
 * escaping on its own first and then the patterns built from whole parameter values. The sub-query
 * cases render one incomplete and one complete sub-query, the incomplete one also as the left side
 * of a comparison.
 */
#include "framework/tools/search/comparison.h"

#include <gtest/gtest.h>

namespace qs::search::detail {
namespace {

TEST(LikeEscapeTest, EscapeUnescapedChars) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a_b", "a\\_b"},
      {"a\\b", "a\\\\b"},
      {"a\\_b", "a\\_b"},
      {"\\%", "\\%"},
      {"%", "\\%"},
      {"a__", "a\\_\\_"},
      {"_%_", "\\_\\%\\_"},
      {"end\\", "end\\\\"},
      {"\\\\_", "\\\\\\_"},
      {"\xc3\xa9_", "\xc3\xa9\\_"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeUnescapedChars(c.in, "\\%_"), c.want) << c.in;
}

TEST(LikeEscapeTest, ContainsUnescapedChar) {
  EXPECT_TRUE(containsUnescapedChar("a%", '%'));
  EXPECT_FALSE(containsUnescapedChar("a\\%", '%'));
  EXPECT_TRUE(containsUnescapedChar("a\\\\%", '%'));  // the backslash is itself escaped
  EXPECT_FALSE(containsUnescapedChar("abc", '%'));
}

TEST(LikeEscapeTest, WrapLikeParams) {
  // One value per case: plain text is escaped and wrapped, a client pattern stays as it is, the
  // double 1e6 must appear in plain digits, and null counts as empty text, which leaves "%%".
  const sqldb::Params got = wrapLikeParams({{"a", "x_y"}, {"b", "50%"}, {"c", 1e6}, {"d", nullptr}, {"e", 7}});
  EXPECT_EQ(got.at("a"), sqldb::Value("%x\\_y%"));
  EXPECT_EQ(got.at("b"), sqldb::Value("50%"));
  EXPECT_EQ(got.at("c"), sqldb::Value("%1000000%"));
  EXPECT_EQ(got.at("d"), sqldb::Value("%%"));
  EXPECT_EQ(got.at("e"), sqldb::Value("%7%"));
}

TEST(SubqueryTest, IncompleteBuildsToNothing) {
  MultiMatchSubquery sub;
  // Both aliases stay empty, so Build returns before it touches the parameters and a null map is
  // fine.
  sub.FromTableName = "items";
  EXPECT_EQ(sub.Build(nullptr), "0=1");

  // A multi-valued operand without a usable sub-query matches nothing.
  ResolverResult left;
  left.Identifier = "[[v]]";
  left.MultiMatchSubQuery = std::make_shared<MultiMatchSubquery>(sub);
  ResolverResult right;
  right.Identifier = "{:x}";
  right.Params = {{"x", "a"}};
  auto expr = buildResolversExpr(left, qerlo::SignOp::Eq, right);
  ASSERT_TRUE(expr.has_value());
  sqldb::Params params;
  EXPECT_EQ((*expr)->build(params), "(([[v]] = {:x}) AND (0=1))");
}

// The conditions of a sub-query narrow the rows that count as values: a
// row the reader may not see is no value of the operand.
TEST(SubqueryTest, WhereConditionsNarrowTheValues) {
  MultiMatchSubquery sub;
  sub.TargetTableAlias = "r";
  sub.FromTableName = "items";
  sub.FromTableAlias = "__mm_r";
  sub.ValueIdentifier = "[[__mm_r.email]]";
  // The null entry and the expression that builds to nothing must add no " AND ()". The two blanks
  // before WHERE in the expected text come from the empty join list.
  sub.Where = {sqldb::NewExp("[[__mm_r.shown]] = {:on}", {{"on", true}}), nullptr, sqldb::NewExp("")};
  sqldb::Params params;
  EXPECT_EQ(sub.Build(&params),
            "SELECT [[__mm_r.email]] as [[multiMatchValue]] FROM `items` `__mm_r`  WHERE `__mm_r`.`id` = `r`.`id` AND "
            "([[__mm_r.shown]] = {:on})");
  EXPECT_EQ(params.at("on"), sqldb::Value(true));
}

}  // namespace
}  // namespace qs::search::detail
