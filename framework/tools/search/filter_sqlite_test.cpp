// Filters run against a real table, to prove the rows they select.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "framework/tools/search/filter.h"
#include "framework/tools/search/identifier_macros.h"
#include "framework/tools/search/testing_resolver.h"
#include "framework/tools/sqldb/test_scratch_dir.h"

namespace qs::search {
namespace {

using Ids = std::vector<std::string>;

// SetUp fills one table whose six rows differ in the details the filters depend on: wildcard
// characters in titles, NULL beside empty text, and tag lists with two values, one, none, a
// repeated one or NULL.
class FilterRowsTest : public sqldb::testing::DBTest {
 protected:
  void SetUp() override {
    db_ = open();
    // A fatal failure here makes GoogleTest skip the test body, so ids can use db_ without a
    // check.
    ASSERT_TRUE(db_);
    exec(*db_,
         "CREATE TABLE items (id TEXT PRIMARY KEY, title TEXT, n REAL, a TEXT, b TEXT, meta TEXT, tags TEXT, "
         "created TEXT, lon REAL, lat REAL)");
    exec(*db_,
         "INSERT INTO items VALUES "
         "('1', 'a_b', 1, 'x', 'x', '{\"a\":1}', '[\"a\",\"b\"]', '2024-02-10 10:00:00.000Z', 13.40, 52.52),"
         "('2', 'axb', 2, 'x', 'y', '{\"a\":null}', '[\"a\"]', '2024-02-11 10:00:00.000Z', 2.35, 48.86),"
         "('3', 'a%b', 3, NULL, '', NULL, '[]', '2023-12-31 23:59:59.999Z', NULL, NULL),"
         "('4', NULL, NULL, '', NULL, '{}', '[\"b\"]', '', NULL, NULL),"
         "('5', '', 0, NULL, NULL, NULL, '[\"a\",\"a\"]', NULL, NULL, NULL),"
         "('6', 'it''s \\ back', 6, 'q', 'q', NULL, NULL, NULL, NULL, NULL)");
  }
  // The macro clock is shared by the whole process. Without this reset, the fixed time of one test
  // would carry over into the next.
  void TearDown() override { SetMacroClock(nullptr); }

  // Returns the ids of the matching rows in ascending order. An error adds a test failure and
  // gives an empty list, so even a case that wants no rows cannot pass by failing.
  Ids ids(const std::string& filter, const std::vector<sqldb::Params>& params = {}) {
    testing::ItemsResolver resolver;
    auto expr = FilterData(filter).BuildExpr(resolver, params);
    if (!expr) {
      ADD_FAILURE() << filter << ": " << expr.error().message();
      return {};
    }
    // The table alias has to be r, because the conditions name columns as r.title and so on.
    // Conditions on tags also name the join r_tags_je, so the resolver that built the condition
    // must complete the query before it runs.
    auto query = db_->Select({"r.id"});
    query.From("items r").AndWhere(*expr).OrderBy({"r.id"});
    if (auto st = resolver.UpdateQuery(query); !st) ADD_FAILURE() << st.error().message();
    auto rows = query.Column();
    if (!rows) {
      ADD_FAILURE() << filter << ": " << rows.error().message();
      return {};
    }
    Ids out;
    for (const auto& v : *rows) out.push_back(v.toText());
    return out;
  }

  std::shared_ptr<sqldb::DB> db_;
};

struct Case {
  std::string filter;
  Ids want;
};

// 'a_b' has its underscore escaped and so misses 'axb', while 'a%' holds a bare percent sign and
// is used as a prefix pattern. Row 4 has a NULL title and is missing even from "!~", since NOT
// LIKE on NULL is not true.
TEST_F(FilterRowsTest, LikePatternsEscapeWildcards) {
  const Case cases[] = {
      {"title ~ 'a_b'", {"1"}}, {"title ~ 'a%'", {"1", "2", "3"}},       {"title ~ 'a\\%b'", {"3"}},
      {"title ~ 'x'", {"2"}},   {"title !~ 'a_'", {"2", "3", "5", "6"}}, {"title ~ '\\ '", {"6"}},
      {"title ~ a", {"2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.filter), c.want) << c.filter;
}

// "title != 'axb'" keeps row 4 because IS NOT treats NULL as different from the text. In the last
// case the parentheses matter: without them, rows 4 and 5 would match through their empty titles.
TEST_F(FilterRowsTest, NullAwareEquality) {
  const Case cases[] = {
      {"title = ''", {"4", "5"}},
      {"title = null", {"4", "5"}},
      {"title != ''", {"1", "2", "3", "6"}},
      {"title = 'axb'", {"2"}},
      {"title != 'axb'", {"1", "3", "4", "5", "6"}},
      // NULL and '' count as equal between columns too.
      {"a = b", {"1", "3", "4", "5", "6"}},
      {"a != b", {"2"}},
      // A JSON value compares with IS: null is not the empty text.
      {"json = null", {"2", "3", "4", "5", "6"}},
      {"json = 1", {"1"}},
      {"n > 1 && n < 6 || n = 0", {"2", "3", "5"}},
      {"n > 1 && (n < 3 || title = '')", {"2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.filter), c.want) << c.filter;
}

// Row 1 has the tags a and b, so it passes "?=" for either but "=" for neither. Row 5 holds "a"
// twice and must still come out once. "tags = tags" compares each value with each other one, so
// only row 1 fails.
TEST_F(FilterRowsTest, AnyOfAndEveryValue) {
  const Case cases[] = {
      {"tags ?= 'a'", {"1", "2", "5"}},
      {"tags = 'a'", {"2", "5"}},
      {"tags ?= 'b'", {"1", "4"}},
      {"tags = 'b'", {"4"}},
      // No value is "a": rows without values count as well.
      {"tags != 'a'", {"3", "4", "6"}},
      {"tags ?!= 'a'", {"1", "3", "4", "6"}},
      {"tags ?~ 'b'", {"1", "4"}},
      {"tags = tags", {"2", "3", "4", "5", "6"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.filter), c.want) << c.filter;
}

// In the last filter the quoted '{:v}' is plain text. Were it replaced by 'axb', row 2 would match
// along with row 3.
TEST_F(FilterRowsTest, PlaceholderValuesMatchAsGiven) {
  EXPECT_EQ(ids("title = {:v}", {{{"v", "it's \\ back"}}}), Ids{"6"});
  EXPECT_EQ(ids("title ~ {:v}", {{{"v", "s \\"}}}), Ids{"6"});
  EXPECT_EQ(ids("title ~ {:v}", {{{"v", "a_"}}}), Ids{"1"});
  EXPECT_EQ(ids("title = {:v}", {{{"v", ""}}}), (Ids{"4", "5"}));
  EXPECT_EQ(ids("title = '{:v}' || n = {:n}", {{{"v", "axb"}, {"n", 3}}}), Ids{"3"});
}

// The clock stands at 09:00 on 11 February 2024, an hour before the time in row 2, so that row is
// later than @now but within today. @yesterday keeps the time of day, and row 1 at 10:00 on the
// 10th is after it. The test for '' is needed because the empty text of row 4 sorts before every
// date.
TEST_F(FilterRowsTest, DateMacrosUseTheClock) {
  using namespace std::chrono;
  SetMacroClock([] { return sys_days(2024y / February / 11) + hours(9); });
  EXPECT_EQ(ids("created != '' && created < @now"), (Ids{"1", "3"}));
  EXPECT_EQ(ids("created >= @todayStart && created <= @todayEnd"), Ids{"2"});
  EXPECT_EQ(ids("created >= @yesterday && created < @tomorrow"), (Ids{"1", "2"}));
  EXPECT_EQ(ids("created < @yearStart && created != ''"), Ids{"3"});
  EXPECT_EQ(ids("n = @month"), Ids{"2"});
}

// Row 1 lies 0.02 degrees of latitude from the point, roughly 2 km, and row 2 is more than 800 km
// away. Rows without coordinates give a NULL distance and match neither comparison.
TEST_F(FilterRowsTest, Functions) {
  EXPECT_EQ(ids("geoDistance(lon, lat, 13.4, 52.5) < 25"), Ids{"1"});
  EXPECT_EQ(ids("geoDistance(lon, lat, 13.4, 52.5) > 800"), Ids{"2"});
  EXPECT_EQ(ids("strftime('%Y', created) = '2024'"), (Ids{"1", "2"}));
  EXPECT_EQ(ids("strftime('%Y-%m', created, 'start of month') = '2023-12'"), Ids{"3"});
}

}  // namespace
}  // namespace qs::search
