/*
 * Checks the text and parameters that a select builds, then runs such selects on a real SQLite
 * file. The text tests use a builder without an executor, so they compare strings in builder
 * notation and need no database. The database tests create a small schema in a scratch directory
 * and check that the combined clauses are accepted and pick the right rows.
 */
#include <gtest/gtest.h>

#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/test_scratch_dir.h"

namespace qs::sqldb {
namespace {

// Builds queries without running them.
class TextBuilder final : public Builder {
 public:
  // The null executor is enough because these tests only read the Query and do not execute it.
  Query NewQuery(std::string sql) override { return Query(nullptr, std::move(sql)); }
};

// One row of the table test: `shape` is applied to a fresh select, and the built query must then
// match both `sql` and `params`. The name is printed when a comparison fails.
struct SelectCase {
  const char* name;
  std::function<void(SelectQuery&)> shape;
  std::string sql;
  Params params;
};

// The expected text pins the exact quoting, spacing and brackets, so a change in how terms or
// conditions are written shows up here even if the SQL would mean the same.
TEST(SelectQueryTest, BuildsSQL) {
  std::vector<SelectCase> cases = {
      {"everything", [](SelectQuery& q) { q.From("users"); }, "SELECT * FROM {{users}}", {}},
      {"columns",
       [](SelectQuery& q) {
         // Mixes terms that are quoted with terms that are kept as written: a call, a number and
         // an operator each make the term an expression, so even the alias in "COUNT(*) AS c"
         // stays unquoted.
         q.Select({"id", "u.name", "u.*", "name AS n", "email e", "COUNT(*) AS c", "1", "a + b"}).From("users u");
       },
       "SELECT [[id]], [[u.name]], [[u.*]], [[name]] AS [[n]], [[email]] [[e]], COUNT(*) AS c, 1, a + b FROM "
       "{{users}} {{u}}",
       {}},
      {"and select appends", [](SelectQuery& q) { q.Select({"a"}).AndSelect({"b"}).From("t"); },
       "SELECT [[a]], [[b]] FROM {{t}}", {}},
      {"distinct", [](SelectQuery& q) { q.Distinct().Select({"a"}).From("t"); }, "SELECT DISTINCT [[a]] FROM {{t}}", {}},
      {"several tables", [](SelectQuery& q) { q.From({"a", "b AS x", "(SELECT 1) s"}); },
       "SELECT * FROM {{a}}, {{b}} AS {{x}}, (SELECT 1) s", {}},
      {"joins",
       [](SelectQuery& q) {
         // The three joins cover a condition without parameters, one that generates p0, and a null
         // condition, which leaves out ON altogether.
         q.From("users u")
             .LeftJoin("posts p", NewExp("[[p.author]]=[[u.id]]"))
             .InnerJoin("tags", HashExp({{"tags.kind", "x"}}))
             .Join("JOIN", "extra", nullptr);
       },
       "SELECT * FROM {{users}} {{u}} LEFT JOIN {{posts}} {{p}} ON [[p.author]]=[[u.id]] INNER JOIN {{tags}} ON "
       "[[tags.kind]]={:p0} JOIN {{extra}}",
       {{"p0", "x"}}},
      {"where clauses combine",
       [](SelectQuery& q) {
         // Each call wraps what is there already, so the AND pair becomes the left operand of the
         // OR. The values are numbered in the order they are built: 1 gets p0 and 2 gets p1.
         q.From("t").Where(HashExp({{"a", 1}})).AndWhere(HashExp({{"b", 2}})).OrWhere(NewExp("c"));
       },
       "SELECT * FROM {{t}} WHERE (([[a]]={:p0}) AND ([[b]]={:p1})) OR (c)", {{"p0", 1}, {"p1", 2}}},
      {"and where on nothing", [](SelectQuery& q) { q.From("t").AndWhere(NewExp("x")); }, "SELECT * FROM {{t}} WHERE x",
       {}},
      {"empty where is left out", [](SelectQuery& q) { q.From("t").Where(HashExp({})); }, "SELECT * FROM {{t}}", {}},
      {"group and having",
       [](SelectQuery& q) {
         // A parameter named by the caller keeps its name, here {:min}, and reaches the query's
         // parameters just as generated ones do.
         q.Select({"kind", "COUNT(*)"})
             .From("t")
             .GroupBy({"kind"})
             .AndGroupBy({"t.sub"})
             .Having(NewExp("COUNT(*) > {:min}", {{"min", 2}}))
             .AndHaving(NewExp("1"));
       },
       "SELECT [[kind]], COUNT(*) FROM {{t}} GROUP BY [[kind]], [[t.sub]] HAVING (COUNT(*) > {:min}) AND (1)",
       {{"min", 2}}},
      {"order",
       [](SelectQuery& q) { q.From("t").OrderBy({"created DESC", "name"}).AndOrderBy({"RANDOM()", "x asc"}); },
       "SELECT * FROM {{t}} ORDER BY [[created]] DESC, [[name]], RANDOM(), [[x]] ASC", {}},
      {"limit", [](SelectQuery& q) { q.From("t").Limit(10); }, "SELECT * FROM {{t}} LIMIT 10", {}},
      {"limit zero", [](SelectQuery& q) { q.From("t").Limit(0); }, "SELECT * FROM {{t}} LIMIT 0", {}},
      {"limit and offset", [](SelectQuery& q) { q.From("t").Limit(10).Offset(20); },
       "SELECT * FROM {{t}} LIMIT 10 OFFSET 20", {}},
      {"offset alone", [](SelectQuery& q) { q.From("t").Offset(5); }, "SELECT * FROM {{t}} LIMIT -1 OFFSET 5", {}},
      {"bound params keep generated names apart",
       [](SelectQuery& q) { q.From("t").Bind({{"p0", "mine"}}).Where(HashExp({{"a", 1}})); },
       "SELECT * FROM {{t}} WHERE [[a]]={:p1}", {{"p0", "mine"}, {"p1", 1}}},
      {"the full clause order",
       [](SelectQuery& q) {
         q.Distinct()
             .Select({"a"})
             .From("t")
             .LeftJoin("u", NewExp("u.id=t.id"))
             .Where(NewExp("w"))
             .GroupBy({"a"})
             .Having(NewExp("h"))
             .OrderBy({"a"})
             .Limit(1)
             .Offset(2);
       },
       "SELECT DISTINCT [[a]] FROM {{t}} LEFT JOIN {{u}} ON u.id=t.id WHERE w GROUP BY [[a]] HAVING h ORDER BY [[a]] "
       "LIMIT 1 OFFSET 2",
       {}},
  };
  TextBuilder b;
  for (const auto& c : cases) {
    // The setters change the select in place, so each case starts from a new one; otherwise
    // clauses would leak into the next case.
    SelectQuery q = b.Select();
    c.shape(q);
    Query built = q.Build();
    EXPECT_EQ(built.SQL(), c.sql) << c.name;
    EXPECT_EQ(built.params(), c.params) << c.name;
  }
}

TEST(SelectQueryTest, BuildHooksRunOnEveryBuild) {
  TextBuilder b;
  int calls = 0;
  SelectQuery q = b.Select({"a"});
  // The hook binds on the built Query and not on the select, so "hooked" has to be bound afresh by
  // the second build. That is why the second query is the one checked below.
  q.From("t").WithBuildHook([&](Query& built) {
    ++calls;
    built.Bind("hooked", 1);
  });
  Query first = q.Build();
  Query second = q.Build();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(second.params().contains("hooked"));
}

// A select behind a prefix (a WITH clause) keeps its own parameters and
// build hooks, and binds the prefix's beside them.
TEST(SelectQueryTest, APrefixedBuildKeepsTheSelectsParametersAndHooks) {
  TextBuilder b;
  SelectQuery q = b.Select({"(1)"});
  // Bind replaces the select's bound parameters, yet the earlier AndWhere loses nothing: its value
  // joins the parameters only when the query is built.
  q.From("probe").AndWhere(HashExp({{"a", 1}})).Bind({{"bound", 2}}).WithBuildHook([](Query& built) {
    built.WithRunBudget(std::chrono::milliseconds(5));
  });
  Query built = q.BuildWithPrefix("WITH {{probe}} AS (SELECT {:p} AS [[a]])", {{"p", 1}});
  // The compared text stops before the placeholder, which leaves the generated name open. The
  // column "(1)" is an expression and so appears unquoted.
  EXPECT_TRUE(built.SQL().starts_with("WITH {{probe}} AS (SELECT {:p} AS [[a]]) SELECT (1) FROM {{probe}} WHERE [[a]]="))
      << built.SQL();
  EXPECT_EQ(built.params().size(), 3u) << "the select's, its condition's and the prefix's";
  EXPECT_EQ(built.params().at("bound"), Value(2));
  EXPECT_EQ(built.params().at("p"), Value(1));
  // The budget is set only by the hook, so finding it here shows that a prefixed build runs the
  // hooks too.
  EXPECT_EQ(built.runBudget(), std::chrono::milliseconds(5));
}

class SelectOnDBTest : public testing::DBTest {};

// The text of a select with every clause is valid SQL that selects the
// expected rows.
TEST_F(SelectOnDBTest, FullClauseSetRuns) {
  auto db = open();
  exec(*db, "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, team TEXT)");
  exec(*db, "CREATE TABLE posts (id INTEGER PRIMARY KEY, author INTEGER, title TEXT)");
  exec(*db,
       "INSERT INTO users VALUES (1, 'ann', 'red'), (2, 'bob', 'red'), (3, 'cid', 'blue'), (4, 'dee', 'blue'), "
       "(5, 'eve', 'green')");
  // Ann's two posts and bob's one make 3 for red; cid's two and dee's one make 3 for blue. Both
  // teams just reach the HAVING minimum, and eve's team is removed by the WHERE before grouping.
  exec(*db, "INSERT INTO posts (author, title) VALUES (1, 'a'), (1, 'b'), (2, 'c'), (3, 'd'), (3, 'e'), (4, 'f')");

  auto rows = db->Select({"u.team", "COUNT(p.id) AS posts"})
                  .Distinct()
                  .From("users u")
                  .LeftJoin("posts p", NewExp("[[p.author]]=[[u.id]]"))
                  .Where(NotIn("u.name", {"eve"}))
                  .GroupBy({"u.team"})
                  .Having(NewExp("COUNT(p.id) >= {:min}", {{"min", 3}}))
                  .OrderBy({"u.team DESC"})
                  .Limit(5)
                  .Offset(1)
                  .All();
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // red and blue have 3 posts each; ordered red, blue; the offset skips red.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["team"].toText(), "blue");
  EXPECT_EQ((*rows)[0]["posts"].toInt(), 3);
  // The result column is called "team" although the select asked for "u.team"; rows are looked up
  // by that short name.
  EXPECT_EQ((*rows)[0].columns(), (std::vector<std::string>{"team", "posts"}));

  // With no limit set, the builder writes LIMIT -1, which SQLite takes as unlimited. Of the five
  // users the offset skips ids 1 to 3 and leaves two names.
  auto skipped = db->Select({"name"}).From("users").OrderBy({"id"}).Offset(3).Column();
  ASSERT_TRUE(skipped.has_value()) << skipped.error().message();
  EXPECT_EQ(skipped->size(), 2u);
}

}  // namespace
}  // namespace qs::sqldb
