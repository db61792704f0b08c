/*
 * Pins down the SQL, bound values and error messages that filters produce, without running them on
 * a database. Each helper builds a filter with a fresh ItemsResolver: build expects success and
 * returns the rendered condition, while buildError returns the message or the SQL marked as built.
 * Further checks cover the limits on length and number of comparisons, the cache of parsed filters
 * and the binding of placeholder values. The cache is shared between tests, so the test that
 * counts its entries has to empty it first.
 */
#include "framework/tools/search/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/tools/search/testing_resolver.h"

namespace qs::search {
namespace {

using testing::ItemsResolver;
using testing::render;
using testing::Rendered;
using V = sqldb::Value;

// GoogleTest evaluates the streamed message only when the check fails, so error() is read only
// when there is an error. A failed build returns an empty Rendered, which lets the remaining cases
// of a table still run.
Rendered build(const std::string& filter, const std::vector<sqldb::Params>& params = {}) {
  ItemsResolver resolver;
  auto expr = FilterData(filter).BuildExpr(resolver, params);
  EXPECT_TRUE(expr.has_value()) << filter << ": " << expr.error().message();
  return expr ? render(*expr) : Rendered{};
}

// The counterpart of build for filters that should fail. An unexpected success comes back as
// "built: " and its SQL, which matches no expected message and shows in the failure what was
// built.
std::string buildError(const std::string& filter, const std::vector<sqldb::Params>& params = {},
                       int limit = kDefaultMaxFilterExpressions) {
  ItemsResolver resolver;
  auto expr = FilterData(filter).BuildExprWithLimit(resolver, limit, params);
  if (expr) return "built: " + render(*expr).sql;
  return expr.error().message();
}

// The values stand in the order of their placeholders: the first is bound to p1, the second to p2.
struct SqlCase {
  std::string filter;
  std::string sql;
  std::vector<V> values;
};

// Each case is built on its own, so its placeholders start again at p1.
void expectCases(const std::vector<SqlCase>& cases) {
  for (const auto& c : cases) {
    Rendered got = build(c.filter);
    EXPECT_EQ(got.sql, c.sql) << c.filter;
    EXPECT_EQ(got.values, c.values) << c.filter;
  }
}

// A comparison whose own SQL holds AND or OR gets one more pair of
// parentheses when it stands alone.
TEST(BuildExprTest, Equality) {
  // A comparison of a field with '' or null checks for both empty text and NULL and binds nothing.
  // Two plain columns are wrapped in COALESCE, so NULL equals '' between them. A JSON path uses IS
  // or IS NOT directly and does bind the empty text. Number literals are bound as floating point,
  // so 5 becomes 5.0, while true and false are written into the SQL as 1 and 0.
  expectCases({
      {"title = ''", "(([[r.title]] = '' OR [[r.title]] IS NULL))", {}},
      {"title != ''", "(([[r.title]] IS NOT '' AND [[r.title]] IS NOT NULL))", {}},
      {"'' = title", "(('' = [[r.title]] OR [[r.title]] IS NULL))", {}},
      {"title = 'abc'", "[[r.title]] = {:p1}", {V("abc")}},
      {"title != 'abc'", "[[r.title]] IS NOT {:p1}", {V("abc")}},
      {"title = null", "(([[r.title]] = '' OR [[r.title]] IS NULL))", {}},
      {"title = NULL", "(([[r.title]] = '' OR [[r.title]] IS NULL))", {}},
      {"null = null", "'' = ''", {}},
      {"null != ''", "'' IS NOT ''", {}},
      {"title = TRUE", "[[r.title]] = 1", {}},
      {"title != False", "[[r.title]] IS NOT 0", {}},
      {"a = b", "COALESCE([[r.a]], '') = COALESCE([[r.b]], '')", {}},
      {"a != b", "COALESCE([[r.a]], '') IS NOT COALESCE([[r.b]], '')", {}},
      {"json = b", "JSON_EXTRACT([[r.meta]], '$.a') IS [[r.b]]", {}},
      {"json != ''", "JSON_EXTRACT([[r.meta]], '$.a') IS NOT {:p1}", {V("")}},
      {"n = 5", "[[r.n]] = {:p1}", {V(5.0)}},
  });
}

// A literal pattern without a bare percent sign is escaped and wrapped, so 'a_b' becomes %a\_b%,
// while 'abc%' is bound as written. A column on the right gets its percent signs in the SQL, since
// its value is not known when the filter is built. On a single-valued field "?>" gives the same
// SQL as ">". Parentheses around a single comparison, as in (b = 'y'), leave no trace in the
// output.
TEST(BuildExprTest, LikeAndOrdering) {
  expectCases({
      {"title ~ 'a_b'", "[[r.title]] LIKE {:p1} ESCAPE '\\'", {V("%a\\_b%")}},
      {"title ~ 'abc%'", "[[r.title]] LIKE {:p1} ESCAPE '\\'", {V("abc%")}},
      {"title ~ 'a\\b'", "[[r.title]] LIKE {:p1} ESCAPE '\\'", {V("%a\\\\b%")}},
      {"title !~ 'x'", "[[r.title]] NOT LIKE {:p1} ESCAPE '\\'", {V("%x%")}},
      {"title ~ a", "[[r.title]] LIKE ('%' || [[r.a]] || '%') ESCAPE '\\'", {}},
      {"'x' ~ title", "{:p1} LIKE ('%' || [[r.title]] || '%') ESCAPE '\\'", {V("x")}},
      {"n ~ 5", "[[r.n]] LIKE {:p1} ESCAPE '\\'", {V("%5%")}},
      {"n < 1", "[[r.n]] < {:p1}", {V(1.0)}},
      {"n <= -1.5", "[[r.n]] <= {:p1}", {V(-1.5)}},
      {"n > a", "[[r.n]] > [[r.a]]", {}},
      {"n >= 0", "[[r.n]] >= {:p1}", {V(0.0)}},
      {"n ?> 1", "[[r.n]] > {:p1}", {V(1.0)}},
      {"n > 1 && n <= 5.5 || a = b",
       "([[r.n]] > {:p1} AND [[r.n]] <= {:p2} OR COALESCE([[r.a]], '') = COALESCE([[r.b]], ''))",
       {V(1.0), V(5.5)}},
      {"n > 1 && (a = 'x' || (b = 'y'))",
       "([[r.n]] > {:p1} AND ([[r.a]] = {:p2} OR [[r.b]] = {:p3}))",
       {V(1.0), V("x"), V("y")}},
  });
}

TEST(BuildExprTest, MultiValuedOperands) {
  // The sub-query reads the values of the same record again, under aliases of its own and tied to
  // the outer row by id. It is needed because the outer join shows one value at a time, which
  // cannot tell whether the others match too.
  const std::string sub =
      "SELECT [[__mm_r_je.value]] as [[multiMatchValue]] FROM `items` `__mm_r` LEFT JOIN json_each([[__mm_r.tags]]) "
      "`__mm_r_je` WHERE `__mm_r`.`id` = `r`.`id`";
  // With "=" the joined value must match and no value of the sub-query may fail the comparison;
  // both parts share the placeholder p1, so 'a' is bound once. When both sides are multi-valued,
  // the two sub-queries are joined without a condition, so each left value meets each right one.
  expectCases({
      // Any value matches: the comparison alone, over the joined values.
      {"tags ?= 'a'", "[[r_tags_je.value]] = {:p1}", {V("a")}},
      {"tags ?~ 'a'", "[[r_tags_je.value]] LIKE {:p1} ESCAPE '\\'", {V("%a%")}},
      // Every value matches: no value of the sub-query fails the comparison.
      {"tags = 'a'",
       "((([[r_tags_je.value]] = {:p1}) AND (NOT EXISTS (SELECT 1 FROM (" + sub +
           ") {{__sm1}} WHERE NOT ([[__sm1.multiMatchValue]] = {:p1})))))",
       {V("a")}},
      {"'a' != tags",
       "((({:p1} IS NOT [[r_tags_je.value]]) AND (NOT EXISTS (SELECT 1 FROM (" + sub +
           ") {{__sm1}} WHERE NOT ({:p1} IS NOT [[__sm1.multiMatchValue]])))))",
       {V("a")}},
      {"tags = tags",
       "(((COALESCE([[r_tags_je.value]], '') = COALESCE([[r_tags_je.value]], '')) AND (NOT EXISTS (SELECT 1 FROM (" +
           sub + ") {{__ml1}} LEFT JOIN (" + sub +
           ") {{__mr1}} WHERE NOT (COALESCE([[__ml1.multiMatchValue]], '') = "
           "COALESCE([[__mr1.multiMatchValue]], ''))))))",
       {}},
  });
}

// Building one expression twice gives different SQL text, so raw output of a multi-valued
// comparison cannot be checked against a fixed string. Parameter names and values must still be
// the same both times.
TEST(BuildExprTest, MultiMatchConditionDrawsNewAliasesPerRender) {
  ItemsResolver resolver;
  auto expr = FilterData("tags = 'a'").BuildExpr(resolver);
  ASSERT_TRUE(expr.has_value());
  sqldb::Params p1, p2;
  EXPECT_NE((*expr)->build(p1), (*expr)->build(p2));
  EXPECT_EQ(p1, p2);  // the same bound values each time
}

// The message names the side that failed and repeats its token. Macro names are matched by letter
// case, so @NOW is not a macro and ends up as an unknown field.
TEST(BuildExprTest, Errors) {
  // A 1 with 400 zeros is 1e400, beyond the largest double of about 1.8e308.
  const std::string huge = "1" + std::string(400, '0');
  const struct {
    std::string filter;
    std::string want;
  } cases[] = {
      {"", "empty filter expression"},
      {"a == 1", "invalid sign operator \"==\""},
      {"missing = 1", "invalid left operand \"missing\" - failed to resolve field \"missing\""},
      {"title = missing", "invalid right operand \"missing\" - failed to resolve field \"missing\""},
      {"title = @NOW", "invalid right operand \"@NOW\" - failed to resolve field \"@NOW\""},
      {"foo(1) = 1", "invalid left operand \"foo\" - unknown function \"foo\""},
      {"n < " + huge,
       "invalid right operand \"" + huge + "\" - number \"" + huge + "\" is beyond the floating-point range"},
      {"n < -" + huge,
       "invalid right operand \"-" + huge + "\" - number \"-" + huge + "\" is beyond the floating-point range"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildError(c.filter), c.want) << c.filter;
}

// The literal is 1e-401, below the smallest positive double, and rounds to 0. Unlike a number that
// is too large, it is not an error.
TEST(BuildExprTest, TinyNumberIsItsNearestDouble) {
  Rendered got = build("n > 0." + std::string(400, '0') + "1");
  EXPECT_EQ(got.values, std::vector<V>{V(0.0)});
}

// The limit applies to the sum of comparisons at all depths, not to the items at the top level.
TEST(BuildExprTest, ComparisonLimitCountsNestedGroups) {
  // Joins n items with alternating && and ||. Items 0, 3, 6 and so on are groups that hold a
  // second comparison one level deeper.
  auto chain = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += i % 2 ? " && " : " || ";
      out += i % 3 == 0 ? "(n = 1 && (a = 'x'))" : "b = 2";
    }
    return out;
  };
  // chain(n) holds n items, a third of them groups of two comparisons.
  auto comparisons = [](int items) { return items + (items + 2) / 3; };
  // Finds the longest chain that stays within 200 comparisons. It ends at 150 items, 50 of them
  // groups: 150 + 50 = 200.
  int items = 0;
  while (comparisons(items + 1) <= 200) ++items;
  // The next item would be a group and lead to 202, so the chain's length alone cannot be relied
  // on to meet the limit. The check makes sure it is met exactly, and the filter with one more
  // comparison then stands at 201.
  ASSERT_EQ(comparisons(items), 200);
  EXPECT_TRUE(buildError(chain(items)).starts_with("built: ")) << buildError(chain(items));
  EXPECT_EQ(buildError(chain(items) + " && n = 9"), "max filter expressions limit reached");
  EXPECT_EQ(buildError("n = 1 && n = 2", {}, 1), "max filter expressions limit reached");
}

// The limits a filter is held to before anything of it is resolved agree
// with what building it enforces.
TEST(BuildExprTest, CheckFilterLimits) {
  // Writes n comparisons in groups of up to five: six of them give one group of five joined by &&
  // and, after ||, a group of one.
  auto comparisons = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += i == 0 ? "(a = 1" : (i % 5 == 0 ? ") || (a = 1" : " && a = 1");
    return out + ")";
  };
  // "title = 1" has 9 characters, so kMaxFilterLength - 8 spaces before it make a text one
  // character too long, and one space less makes it exactly as long as allowed. Blanks count
  // towards the length.
  const struct {
    std::string text;
    int limit;
    std::string want;  // "" for success
  } cases[] = {
      {comparisons(200), 200, ""},
      {comparisons(201), 200, "max filter expressions limit reached"},
      {comparisons(3), 2, "max filter expressions limit reached"},
      {"title = = (", 200, ""},  // fails when built, with its parse error
      {std::string(kMaxFilterLength - 8, ' ') + "title = 1", 200, "max filter length limit reached"},
      {std::string(kMaxFilterLength - 9, ' ') + "title = 1", 200, ""},
  };
  for (const auto& c : cases) {
    // Some texts are as long as the length limit, so only their start goes into the failure
    // output.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto st = CheckFilterLimits(c.text, c.limit);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want);
    // A text that is too long fails with the length message, which says nothing about its number
    // of comparisons, so it is left out of this comparison with building.
    if (c.text.size() <= kMaxFilterLength) {
      // Only the verdict on the number of comparisons has to agree. The malformed filter passes
      // the check and fails to build, but with a different message.
      EXPECT_EQ(buildError(c.text, {}, c.limit) == "max filter expressions limit reached",
                c.want == "max filter expressions limit reached");
    }
  }
}

TEST(BuildExprTest, ParsedFilterCache) {
  // Filters built by other tests in this process may already be cached, and the sizes below count
  // from zero.
  detail::resetParsedFilterCache();
  ItemsResolver resolver;
  ASSERT_TRUE(FilterData("title = 'x'").BuildExprWithLimit(resolver, 10).has_value());
  ASSERT_TRUE(FilterData("title = 'x'").BuildExprWithLimit(resolver, 10).has_value());
  ASSERT_TRUE(FilterData("title = 'x'").BuildExprWithLimit(resolver, 20).has_value());
  // Three builds leave two entries: the repeated text with limit 10 is found again, while the same
  // text with limit 20 gets an entry of its own.
  EXPECT_EQ(detail::parsedFilterCacheSize(), 2u);

  // Placeholder values are bound, not part of the text: one entry for all.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(FilterData("title = {:v}").BuildExpr(resolver, {{{"v", "value " + std::to_string(i)}}}));
  }
  EXPECT_EQ(detail::parsedFilterCacheSize(), 3u);

  // Each number makes a new filter text and so a new entry. The loop depends on that growth to
  // end.
  for (int i = 0; detail::parsedFilterCacheSize() < detail::kParsedFilterCacheLimit; ++i) {
    ASSERT_TRUE(FilterData("n = " + std::to_string(i)).BuildExpr(resolver));
  }
  // With the cache full, a new filter must still build correctly, and the size must stay at the
  // limit.
  auto afterFull = FilterData("title = 'not cached'").BuildExpr(resolver);
  ASSERT_TRUE(afterFull.has_value());
  EXPECT_EQ(render(*afterFull).values, std::vector<V>{V("not cached")});
  EXPECT_EQ(detail::parsedFilterCacheSize(), static_cast<size_t>(detail::kParsedFilterCacheLimit));
}

// Values given for placeholders skip the filter's own parsing, so quotes, backslashes and text
// that looks like a placeholder arrive unchanged. They keep their type: 5 is bound as an integer,
// where a literal 5 would become 5.0. An empty or null value acts like '' in the filter, and a
// placeholder used twice is bound twice. For "~" the value follows the rules of a literal pattern,
// so "a_b\" is escaped and wrapped, but one with a bare percent sign is bound as it is.
TEST(BuildExprTest, PlaceholderValuesAreBoundByteForByte) {
  const std::string tricky = "a\\b\"c\n\t'{:other}'";
  const struct {
    std::string filter;
    sqldb::Params values;
    std::string sql;
    std::vector<V> bound;
  } cases[] = {
      {"title = {:v}", {{"v", tricky}}, "[[r.title]] = {:p1}", {V(tricky)}},
      {"title = {:v}", {{"v", "ends\\"}}, "[[r.title]] = {:p1}", {V("ends\\")}},
      {"title = {:v}", {{"v", ""}}, "(([[r.title]] = '' OR [[r.title]] IS NULL))", {}},
      {"title != {:v}", {{"v", nullptr}}, "(([[r.title]] IS NOT '' AND [[r.title]] IS NOT NULL))", {}},
      {"n > {:v}", {{"v", 5}}, "[[r.n]] > {:p1}", {V(5)}},
      {"title = {:v} && title = {:v}", {{"v", "x"}}, "([[r.title]] = {:p1} AND [[r.title]] = {:p2})", {V("x"), V("x")}},
      {"title = '{:v}'", {{"v", "x"}}, "[[r.title]] = {:p1}", {V("{:v}")}},
      {"title ~ {:v}", {{"v", "50\\_%"}}, "[[r.title]] LIKE {:p1} ESCAPE '\\'", {V("50\\_%")}},
      {"title ~ {:v}", {{"v", "a_b\\"}}, "[[r.title]] LIKE {:p1} ESCAPE '\\'", {V("%a\\_b\\\\%")}},
      {"strftime({:f}, created) = {:y}",
       {{"f", "%Y"}, {"y", "2024"}},
       "strftime({:p1},[[r.created]]) = {:p2}",
       {V("%Y"), V("2024")}},
  };
  for (const auto& c : cases) {
    Rendered got = build(c.filter, {c.values});
    EXPECT_EQ(got.sql, c.sql) << c.filter;
    EXPECT_EQ(got.values, c.bound) << c.filter;
  }
}

TEST(BuildExprTest, PlaceholderLookupAndErrors) {
  // The first map that holds the name supplies the value.
  Rendered got = build("title = {:v}", {{{"w", "other"}}, {{"v", "second"}}, {{"v", "third"}}});
  EXPECT_EQ(got.values, std::vector<V>{V("second")});

  // A map that lacks the name leads to an error about that placeholder. With no maps at all, the
  // brace is already rejected while the text is parsed.
  EXPECT_EQ(buildError("title = {:v}", {{{"w", "x"}}}),
            "invalid right operand \"v\" - missing value for the placeholder {:v}");
  // Without values there are no placeholders in the language.
  EXPECT_EQ(buildError("title = {:v}"), "unexpected character '{'");
}

}  // namespace
}  // namespace qs::search
