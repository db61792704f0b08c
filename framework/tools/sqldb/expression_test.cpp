/*
 * Checks the SQL text and the parameter map that the expression builders produce, from one table
 * of cases. Each expression is built against a copy of its starting map, then both the text and
 * the whole map are compared, so a value bound under the wrong name fails too. The expected texts
 * are still in builder notation, as build does not turn [[name]] or {:name} into final SQL.
 */
#include <gtest/gtest.h>

#include "framework/tools/sqldb/expression.h"

namespace qs::sqldb {
namespace {

struct ExprCase {
  const char* name;
  ExprPtr expr;
  Params before;  // already in the map when the expression is built
  std::string sql;
  // The whole map after the build, entries of `before` included.
  Params after;
};

TEST(ExpressionTest, Builds) {
  // Generated names count up from the map size. With only p1 taken the size is 1, p1 is in use,
  // and the value lands in p2; with x and y present the size is 2 and p2 is free at once.
  std::vector<ExprCase> cases = {
      {"raw keeps its params", NewExp("[[created]] <= {:date}", {{"date", "2024-01-01"}}), {}, "[[created]] <= {:date}",
       {{"date", "2024-01-01"}}},
      {"hash", HashExp({{"a", 1}, {"b", nullptr}, {"c", "x"}}), {}, "[[a]]={:p0} AND [[b]] IS NULL AND [[c]]={:p1}",
       {{"p0", 1}, {"p1", "x"}}},
      {"hash of an expression column", HashExp({{"LOWER(name)", "x"}}), {}, "LOWER(name)={:p0}", {{"p0", "x"}}},
      {"empty hash", HashExp({}), {}, "", {}},
      {"and", And({HashExp({{"a", 1}}), HashExp({{"b", 2}})}), {}, "([[a]]={:p0}) AND ([[b]]={:p1})",
       {{"p0", 1}, {"p1", 2}}},
      {"and skips empty members", And({nullptr, HashExp({}), HashExp({{"a", 1}})}), {}, "[[a]]={:p0}", {{"p0", 1}}},
      {"or", Or({NewExp("x=1"), NewExp("y=2")}), {}, "(x=1) OR (y=2)", {}},
      {"nested", Or({And({NewExp("a"), NewExp("b")}), NewExp("c")}), {}, "((a) AND (b)) OR (c)", {}},
      {"not", Not(HashExp({{"a", 1}})), {}, "NOT ([[a]]={:p0})", {{"p0", 1}}},
      {"not of nothing", Not(HashExp({})), {}, "", {}},
      {"enclose", Enclose(Or({NewExp("x=1"), NewExp("y=2")})), {}, "((x=1) OR (y=2))", {}},
      {"enclose of nothing", Enclose(And({nullptr, HashExp({})})), {}, "", {}},
      {"in", In("id", {1, "two"}), {}, "[[id]] IN ({:p0}, {:p1})", {{"p0", 1}, {"p1", "two"}}},
      {"in nothing matches nothing", In("id", {}), {}, "0=1", {}},
      {"not in", NotIn("t.id", {3}), {}, "[[t.id]] NOT IN ({:p0})", {{"p0", 3}}},
      {"not in nothing is no condition", NotIn("id", {}), {}, "", {}},
      {"like escapes wildcards", Like("name", "50%_a\\"), {}, "[[name]] LIKE {:p0} ESCAPE '\\'",
       {{"p0", "%50\\%\\_a\\\\%"}}},
      {"like prefix", Like("name", "ab", false, true), {}, "[[name]] LIKE {:p0} ESCAPE '\\'", {{"p0", "ab%"}}},
      {"generated names skip taken ones", HashExp({{"a", 1}}), {{"p1", "taken"}},
       "[[a]]={:p2}", {{"p1", "taken"}, {"p2", 1}}},
      {"numbered from the map size", HashExp({{"a", 1}}), {{"x", 0}, {"y", 0}}, "[[a]]={:p2}",
       {{"x", 0}, {"y", 0}, {"p2", 1}}},
  };
  for (auto& c : cases) {
    Params params = c.before;
    // This check must come first: build fills `params`, which the next check reads.
    EXPECT_EQ(c.expr->build(params), c.sql) << c.name;
    EXPECT_EQ(params, c.after) << c.name;
  }
}

}  // namespace
}  // namespace qs::sqldb
