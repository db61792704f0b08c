/*
 * Runs the list provider against a real database of 61 known rows and compares pages, totals, SQL
 * text and error messages. The fixture's trace records the SQL of the statements a test causes, so
 * a test can check which queries ran as well as what they returned. Most tests send a URL query
 * through run(), which uses a new provider each time, so no page, sort or filter carries over
 * between cases. The others set up a provider themselves, to reach settings that a URL cannot
 * carry.
 */
#include "framework/tools/search/provider.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "framework/tools/search/testing_resolver.h"
#include "framework/tools/sqldb/test_scratch_dir.h"

namespace qs::search {
namespace {

// 61 rows: id "01".."61", n = 1..61, tags ["a"] for odd n, ["a","b"] for even.
class ProviderTest : public sqldb::testing::DBTest {
 protected:
  void SetUp() override {
    db_ = open();
    ASSERT_TRUE(db_);
    exec(*db_, "CREATE TABLE items (id TEXT PRIMARY KEY, title TEXT, n REAL, tags TEXT)");
    exec(*db_,
         "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 61) "
         "INSERT INTO items SELECT printf('%02d', i), 't' || i, i, "
         "CASE WHEN i % 2 = 1 THEN '[\"a\"]' ELSE '[\"a\",\"b\"]' END FROM c");
    // Set after the table is filled, so the setup statements are not recorded. The lock is needed
    // because the page and the count run on two threads.
    db_->SetTrace([this](const sqldb::TraceEntry& e) {
      std::lock_guard lock(mu_);
      statements_.emplace_back(e.sql);
    });
  }

  sqldb::SelectQuery items() {
    auto q = db_->Select({"r.*"});
    q.From("items r");
    return q;
  }

  // ParseAndExec takes the URL parameters first and then runs the query with ids() as the mapper,
  // so items come back as plain id texts.
  qs::Result<Result> run(const std::string& urlQuery, sqldb::SelectQuery query) {
    Provider p(resolver_);
    p.Query(std::move(query));
    return p.ParseAndExec(urlQuery, ids);
  }
  qs::Result<Result> run(const std::string& urlQuery) { return run(urlQuery, items()); }

  static qs::Result<std::vector<Any>> ids(std::vector<sqldb::Row> rows) {
    std::vector<Any> out;
    for (const auto& row : rows) out.emplace_back(row["id"].toText());
    return out;
  }

  // Returns a copy, so callers can walk the list without holding the lock.
  std::vector<std::string> statements() {
    std::lock_guard lock(mu_);
    return statements_;
  }
  // Searches what was recorded since the test began, not just the last request, so a check that
  // some text is absent must come before a request that produces it.
  bool anyStatementHas(std::string_view text) {
    for (const auto& s : statements()) {
      if (s.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<sqldb::DB> db_;
  testing::ItemsResolver resolver_;
  std::mutex mu_;
  std::vector<std::string> statements_;  // guarded by mu_
};

// A Result cut down to what the paging cases compare, so one EXPECT_EQ covers a whole case.
struct Page {
  int64_t page, perPage, totalItems, totalPages;
  size_t items;
  std::string first;  // id of the first item, "" when none
  friend bool operator==(const Page&, const Page&) = default;
};

// GoogleTest finds this by its name and argument type and uses it to print both sides of a failed
// comparison.
void PrintTo(const Page& p, std::ostream* os) {
  *os << "{page " << p.page << ", perPage " << p.perPage << ", total " << p.totalItems << "/" << p.totalPages
      << ", items " << p.items << ", first " << p.first << "}";
}

// The first item is read as a string, so this fits results mapped by ids(), not the maps of
// RowsAsMaps.
Page summary(const Result& r) {
  return {r.Page,       r.PerPage,      r.TotalItems,
          r.TotalPages, r.Items.size(), r.Items.empty() ? "" : r.Items.front().asString()};
}

// With 61 rows and 30 a page there are 3 pages, and page 3 starts at offset 60 and holds only row
// 61. A page past the end is no error: it gives no items but the true totals, even when the offset
// would overflow. The filter for 't1' matches t1 and t10 to t19, 11 rows, and "t19" sorts last as
// text. "tags = 'a'" wants every tag to match, which leaves the 31 odd rows, while "?=" is content
// with one and keeps all 61.
TEST_F(ProviderTest, PagingAndTotals) {
  const struct {
    std::string query;
    Page want;
  } cases[] = {
      {"", {1, 30, 61, 3, 30, "01"}},
      {"perPage=0", {1, 30, 61, 3, 30, "01"}},
      {"perPage=5000", {1, 1000, 61, 1, 61, "01"}},
      {"page=-3&perPage=10", {1, 10, 61, 7, 10, "01"}},
      {"page=3", {3, 30, 61, 3, 1, "61"}},
      {"page=9", {9, 30, 61, 3, 0, ""}},
      {"page=9223372036854775807&perPage=1000", {9223372036854775807, 1000, 61, 1, 0, ""}},
      {"page=&perPage=", {1, 30, 61, 3, 30, "01"}},
      {"page=2&page=3", {2, 30, 61, 3, 30, "31"}},
      {"filter=n>60", {1, 30, 1, 1, 1, "61"}},
      {"filter=n>61", {1, 30, 0, 0, 0, ""}},
      {"filter=n%3E30%20%26%26%20n%3C%3D40&sort=-n", {1, 30, 10, 1, 10, "40"}},
      {"filter=title+~+'t1'&sort=-title", {1, 30, 11, 1, 11, "19"}},
      // One row per tag through the join; the total counts rows, not tags.
      {"filter=tags+?%3D+'a'&perPage=100", {1, 100, 61, 1, 61, "01"}},
      {"filter=tags+%3D+'a'&perPage=100", {1, 100, 31, 1, 31, "01"}},
      {"skipTotal=1&perPage=5", {1, 5, -1, -1, 5, "01"}},
      {"skipTotal=false&perPage=5", {1, 5, 61, 13, 5, "01"}},
      {"sort=-@rowid", {1, 30, 61, 3, 30, "61"}},
  };
  // A failed request ends the test here, since there would be no result to summarise.
  for (const auto& c : cases) {
    auto got = run(c.query);
    ASSERT_TRUE(got.has_value()) << c.query << ": " << got.error().message();
    EXPECT_EQ(summary(*got), c.want) << c.query;
  }
}

TEST_F(ProviderTest, SkipTotalRunsNoCountQuery) {
  // The request without a count goes first: once a counted request has run, its COUNT stays in the
  // recorded statements.
  ASSERT_TRUE(run("skipTotal=1").has_value());
  EXPECT_FALSE(anyStatementHas("COUNT("));
  ASSERT_TRUE(run("").has_value());
  EXPECT_TRUE(anyStatementHas("SELECT COUNT(DISTINCT [[r.id]]) FROM"));
}

// Counted by row id, one table's rows are counted plainly; a join that may
// repeat a row keeps the distinct count, and both give the same totals.
TEST_F(ProviderTest, RowidCountIsDistinctOnlyThroughJoins) {
  // n > 30 leaves rows 31 to 61, which makes 31. Every row has the tag 'a', so the second filter
  // keeps all 61 although it reads the tags through a join.
  const struct {
    std::string query, count;
    int64_t total;
  } cases[] = {
      {"filter=n%3E30", "SELECT COUNT(*) FROM", 31},
      {"filter=tags+?%3D+'a'", "SELECT COUNT(DISTINCT [[r._rowid_]]) FROM", 61},
  };
  for (const auto& c : cases) {
    Provider p(resolver_);
    p.Query(items()).CountCol("_rowid_");
    auto got = p.ParseAndExec(c.query, ids);
    ASSERT_TRUE(got.has_value()) << c.query << ": " << got.error().message();
    EXPECT_EQ(got->TotalItems, c.total) << c.query;
    EXPECT_TRUE(anyStatementHas(c.count)) << c.query << ": " << statements().back();
  }
}

// Here the table has no alias, so the row id is qualified with the table's own name; with "items
// r" it would be the alias.
TEST_F(ProviderTest, RowidSortMeansTheMainTable) {
  auto q = db_->Select();
  q.From("items");
  ASSERT_TRUE(run("sort=-@rowid&skipTotal=1", q).has_value());
  EXPECT_TRUE(anyStatementHas("ORDER BY [[items]].[[_rowid_]] DESC")) << statements().back();
}

// The "?=" filter adds a join and the sort adds an ORDER BY, so if the provider's copy shared
// state with the caller's query, the second SQL text would differ.
TEST_F(ProviderTest, CallersQueryIsLeftAlone) {
  auto q = items();
  sqldb::Params before, after;
  const std::string sqlBefore = q.buildSQL(before);
  Provider p(resolver_);
  p.Query(q).AddFilter("tags ?= 'a'").AddSort({"n", "DESC"});
  ASSERT_TRUE(p.Exec().has_value());
  EXPECT_EQ(q.buildSQL(after), sqlBefore);
}

TEST_F(ProviderTest, Limits) {
  auto comparisons = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " && " : "") + std::string("n > 0");
    return out;
  };
  // A filter of exactly the given length: n > 0 && title != '...'.
  auto filterOfLength = [](size_t length) {
    // The head is 19 bytes and the closing quote one more, so length 3500 gets 3480 times 'x'. A
    // length below 20 would wrap around in the unsigned subtraction.
    const std::string head = "n > 0 && title != '";
    return head + std::string(length - head.size() - 1, 'x') + "'";
  };
  auto sorts = [](int n) {
    std::vector<SortField> out(n, SortField{"n", "ASC"});
    return out;
  };
  // Limits are inclusive, so the built-in ones are tried at the last accepted size and one above
  // it. "n," parses to two sort fields, the second with an empty name, which is an error rather
  // than skipped.
  const struct {
    const char* name;
    std::function<void(Provider&)> set;
    std::string want;  // "" for success
  } cases[] = {
      {"200 comparisons", [&](Provider& p) { p.AddFilter(comparisons(200)); }, ""},
      {"201 comparisons", [&](Provider& p) { p.AddFilter(comparisons(201)); }, "max filter expressions limit reached"},
      {"own comparison limit", [&](Provider& p) { p.MaxFilterExprLimit(2).AddFilter(comparisons(3)); },
       "max filter expressions limit reached"},
      {"3500 bytes", [&](Provider& p) { p.AddFilter(filterOfLength(3500)); }, ""},
      {"3501 bytes", [&](Provider& p) { p.AddFilter(filterOfLength(3501)); }, "max filter length limit reached"},
      {"8 sorts", [&](Provider& p) { p.Sort(sorts(8)); }, ""},
      {"9 sorts", [&](Provider& p) { p.Sort(sorts(9)); }, "max sort expressions limit reached"},
      {"own sort limit", [&](Provider& p) { p.MaxSortExprLimit(1).Sort(sorts(2)); },
       "max sort expressions limit reached"},
      {"255-byte sort name",
       [&](Provider& p) {
         // Passes the length check and fails only later, as a field that cannot be resolved; the
         // different message shows which check stopped it.
         p.AddSort({std::string(255, 'x'), "ASC"});
       },
       "invalid sort field \"" + std::string(255, 'x') + "\""},
      {"256-byte sort name",
       [&](Provider& p) {
         // One byte more is refused before the resolver sees the name.
         p.AddSort({std::string(256, 'x'), "ASC"});
       },
       "max sort field length limit reached"},
      {"empty sort name", [&](Provider& p) { p.Sort(ParseSortFromString("n,")); }, "invalid sort field \"\""},
      {"bad filter", [&](Provider& p) { p.AddFilter("n >"); }, "invalid or incomplete filter expression"},
  };
  // Success is turned into an empty string, so both outcomes compare against the same column.
  for (const auto& c : cases) {
    Provider p(resolver_);
    p.Query(items());
    c.set(p);
    auto got = p.Exec(ids);
    EXPECT_EQ(got ? std::string() : got.error().message(), c.want) << c.name;
  }
  // Checks the helper itself, since the two length cases prove nothing if its filters have another
  // size.
  EXPECT_EQ(filterOfLength(3500).size(), 3500u);
}

// These fail while the parameters are read, so ParseAndExec returns before it builds a query. The
// page of twenty nines is above the int64 maximum of 9223372036854775807 and gets its own message,
// apart from text that is no integer.
TEST_F(ProviderTest, ParseErrors) {
  const struct {
    std::string query;
    std::string want;
  } cases[] = {
      {"skipTotal=yes", "invalid boolean \"yes\""},
      {"page=abc", "invalid integer \"abc\""},
      {"perPage=1.5", "invalid integer \"1.5\""},
      {"page=99999999999999999999", "integer \"99999999999999999999\" out of range"},
      {"filter=%zz", "invalid URL escape \"%zz\""},
      {"filter=a%2", "invalid URL escape \"%2\""},
      {"a;b=1", "invalid semicolon separator in query"},
  };
  for (const auto& c : cases) {
    auto got = run(c.query);
    ASSERT_FALSE(got.has_value()) << c.query;
    EXPECT_EQ(got.error().message(), c.want) << c.query;
  }
}

TEST_F(ProviderTest, ParseReadsTheListParameters) {
  Provider p(resolver_);
  // Parse only stores the values: the filter text is decoded but not compiled, so its field need
  // not be known to the resolver. Blanks around sort names are dropped, and the unknown key
  // "expand" is ignored.
  ASSERT_TRUE(p.Parse("page=2&perPage=5&skipTotal=t&sort=-created,+title,%20name&filter=a%3D1&expand=x").has_value());
  EXPECT_EQ(p.page(), 2);
  EXPECT_EQ(p.perPage(), 5);
  EXPECT_TRUE(p.skipTotal());
  EXPECT_EQ(p.sort(), (std::vector<SortField>{{"created", "DESC"}, {"title", "ASC"}, {"name", "ASC"}}));
  ASSERT_EQ(p.filter().size(), 1u);
  EXPECT_EQ(p.filter()[0].text(), "a=1");
}

TEST_F(ProviderTest, Failures) {
  Provider none(resolver_);
  auto notSet = none.Exec();
  ASSERT_FALSE(notSet.has_value());
  EXPECT_EQ(notSet.error().message(), "search query is not set");

  // A missing table has to fail both with the count running beside the page and with the page
  // query alone.
  auto q = db_->Select();
  q.From("missing");
  EXPECT_FALSE(run("", q).has_value());
  EXPECT_FALSE(run("skipTotal=1", q).has_value());

  Provider p(resolver_);
  p.Query(items());
  // The count succeeds here, yet an error from the mapper still fails the whole call.
  auto mapped = p.Exec([](std::vector<sqldb::Row>) -> qs::Result<std::vector<Any>> { return fail("mapping failed"); });
  ASSERT_FALSE(mapped.has_value());
  EXPECT_EQ(mapped.error().message(), "mapping failed");
}

TEST_F(ProviderTest, AnswerJSON) {
  Provider p(resolver_);
  p.Query(db_->Select({"r.id", "r.n"}).From("items r")).AddFilter("n <= 2").AddSort({"n", "ASC"});
  auto got = p.Exec();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto text = got->MarshalJSON();
  ASSERT_TRUE(text.has_value());
  // Without a mapper each row becomes a map of its columns. The n column is REAL, but a whole
  // number is written as 1, not 1.0.
  EXPECT_EQ(*text,
            "{\"items\":[{\"id\":\"01\",\"n\":1},{\"id\":\"02\",\"n\":2}],\"page\":1,\"perPage\":30,"
            "\"totalItems\":2,\"totalPages\":1}");
}

}  // namespace
}  // namespace qs::search
