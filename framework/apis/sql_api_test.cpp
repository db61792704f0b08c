// The SQL console: reads with their columns and the row cap, writes in a
// transaction, the time limit, and the refusals.

#include "framework/apis/sql_api.h"

#include <gtest/gtest.h>

#include "framework/apis/record_crud_test_support.h"

namespace qs::apis::record_api_testing {
namespace {

// Gives -999 for a missing or non-numeric value, so that it cannot pass for a real count of 0.
int64_t sqlNum(const Any& v) {
  return v.isInt() || v.isDouble() ? static_cast<int64_t>(v.numberAsDouble()) : -999;
}

// Sets up a superuser token and a demo table, and sends queries through the HTTP route, so the
// guard, the form checks and the JSON answer are tested along with the execution.
class SqlApiTest : public ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    token = tokenOf(createSuperuser());
    auto db = app->NonconcurrentDB();
    ASSERT_TRUE(db);
    // The UNIQUE name lets a later test make an insert fail halfway, and the declared types are
    // what the column checks expect.
    ASSERT_TRUE((*db)->NewQuery("CREATE TABLE demo (id INTEGER PRIMARY KEY, name TEXT UNIQUE, score REAL)").Execute());
    build();
  }
  // The limit is process-wide, so without this reset the 50 ms set by one test would carry over
  // into the next.
  void TearDown() override {
    (void)setSqlTimeLimit(std::chrono::seconds(180));
    ApiAppTest::TearDown();
  }

  // The query is quoted as a JSON string, so quotes and line breaks in the SQL survive. An empty
  // `auth` sends no Authorization header at all, which makes the request a guest's.
  Response sql(std::string_view query, const std::string& auth) {
    auto r = request("POST", "/api/sql", R"({"query":)" + json::quoteString(query) + "}");
    r.Headers.Set("Content-Type", "application/json");
    if (!auth.empty()) r.Headers.Set("Authorization", auth);
    return serve(std::move(r));
  }
  Response sql(std::string_view query) { return sql(query, token); }

  std::string token;
};

TEST(SqlClassifyTest, WritingOnlyByItsFirstWord) {
  struct Case {
    const char* sql;
    bool writing;
  };
  // The cases fix the prefix rule: case and outer blanks do not matter, "INSERTED" matches INSERT,
  // and a writing word after WITH, EXPLAIN or a comment is not looked for.
  for (const Case c : {Case{"select 1", false}, Case{"  delete from demo  ", true}, Case{"insert into x", true},
                       Case{"CREATE TABLE t(a)", true}, Case{"update x set a=1", true}, Case{"drop table x", true},
                       Case{"detach db", true}, Case{"alter table x", true}, Case{"replace into x", true},
                       Case{"INSERTED", true}, Case{"with a as (select 1) insert into x select * from a", false},
                       Case{"pragma table_info(demo)", false}, Case{"-- c\ndelete from x", false},
                       Case{"explain delete from x", false}, Case{"vacuum", false}}) {
    EXPECT_EQ(isWritingSql(c.sql), c.writing) << c.sql;
  }
}

TEST_F(SqlApiTest, ReadsAnswerColumnsAndAtMostAThousandRows) {
  auto one = sql("select 1");
  ASSERT_EQ(one.code, 200) << one.body;
  EXPECT_TRUE(one.body.starts_with(R"({"execTime":)")) << one.body;
  // execTime varies between runs, so only its place at the front is checked, and the rest of the
  // body is compared as one text to fix the key order too.
  EXPECT_NE(one.body.find(R"("affectedRows":0,"columns":[{"name":"1","type":"","nullable":false}],"rows":[["1"]]})"),
            std::string::npos)
      << one.body;

  // Fills 1500 rows, more than the cap of 1000. Row 1 has a NULL name, and each score is 1.5 times
  // its id.
  ASSERT_EQ(sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
                "INSERT INTO demo (id, name, score) "
                "SELECT i, CASE WHEN i = 1 THEN NULL ELSE 'n' || i END, i * 1.5 FROM n")
                .code,
            200);
  auto many = sql("select id, name, score from demo order by id");
  ASSERT_EQ(many.code, 200);
  auto result = parsed(many);
  EXPECT_EQ(at(result, "rows").ifList()->size(), 1000u);
  EXPECT_EQ(text(at(result, "columns.0.type")), "INTEGER");
  EXPECT_EQ(text(at(result, "columns.1.name")), "name");
  EXPECT_EQ(text(at(result, "columns.2.type")), "REAL");
  EXPECT_TRUE(at(result, "rows.0.1").isNull());
  // Row index 1 holds id 2, whose score 2 * 1.5 = 3.0 is shown as "3", without a decimal point.
  EXPECT_EQ(text(at(result, "rows.1.0")), "2");
  EXPECT_EQ(text(at(result, "rows.1.2")), "3");

  // The exponents are 6, -1 and 5: the first is just large enough to keep the exponent form, the
  // last just small enough for plain digits.
  auto real = parsed(sql("select 1234567.0, 0.5, 100000.0"));
  EXPECT_EQ(text(at(real, "rows.0.0")), "1.234567e+06");
  EXPECT_EQ(text(at(real, "rows.0.1")), "0.5");
  EXPECT_EQ(text(at(real, "rows.0.2")), "100000");
}

TEST_F(SqlApiTest, WritesCommitOrChangeNothing) {
  auto none = parsed(sql("  delete from demo where id = 42  "));
  EXPECT_EQ(sqlNum(at(none, "affectedRows")), 0);
  EXPECT_EQ(at(none, "columns").ifList()->size(), 0u);
  EXPECT_EQ(at(none, "rows").ifList()->size(), 0u);

  auto inserted = parsed(sql("insert into demo (name) values ('a'), ('b')"));
  EXPECT_EQ(sqlNum(at(inserted, "affectedRows")), 2);

  // 'c' alone would be accepted, but 'a' is already stored, so the whole statement fails and the
  // count below stays at 2 instead of 3.
  auto broken = sql("insert into demo (name) values ('c'), ('a')");
  EXPECT_EQ(broken.code, 400);
  EXPECT_TRUE(text(at(parsed(broken), "message")).starts_with("Failed to execute query. Raw error:\n")) << broken.body;
  EXPECT_EQ(text(at(parsed(sql("select count(*) from demo")), "rows.0.0")), "2") << "the failed insert rolled back";
}

TEST_F(SqlApiTest, RefusalsAndTheTimeLimit) {
  // Blanks pass the form's check for an empty field and are refused by executeQuery, so this is an
  // execution error and not a validation error.
  auto blank = sql("   ");
  EXPECT_EQ(blank.code, 400);
  EXPECT_TRUE(text(at(parsed(blank), "message")).ends_with("empty query.")) << blank.body;

  auto invalid = sql("selec nothing");
  EXPECT_EQ(invalid.code, 400);
  EXPECT_TRUE(text(at(parsed(invalid), "message")).starts_with("Failed to execute query. Raw error:\n"));

  // 5002 characters in all: the length is checked before trimming, although only "x" would be left
  // to run.
  auto long_ = sql(std::string(5001, ' ') + "x");
  EXPECT_EQ(long_.code, 400);
  EXPECT_EQ(text(at(parsed(long_), "message")), "An error occurred while validating the submitted data.");
  EXPECT_EQ(text(at(parsed(long_), "data.query.code")), "validation_length_too_long");

  auto empty = request("POST", "/api/sql", "{}");
  empty.Headers.Set("Content-Type", "application/json");
  empty.Headers.Set("Authorization", token);
  EXPECT_EQ(text(at(parsed(serve(std::move(empty))), "data.query.code")), "validation_required");

  ASSERT_TRUE(app->Save(core::NewAuthCollection("members")));
  auto member = createAuthRecord("members", "m@example.com");
  // A signed-in record that is no superuser gets 403, whereas a request with no token gets 401.
  EXPECT_EQ(sql("select 1", tokenOf(member)).code, 403);
  EXPECT_EQ(sql("select 1", "").code, 401);

  (void)setSqlTimeLimit(std::chrono::milliseconds(50));
  // The recursion has no end condition and count(*) gives no row before it finishes, so neither
  // the data nor the row cap can end it, only the deadline.
  auto slow = sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
  EXPECT_EQ(slow.code, 400);
  EXPECT_TRUE(text(at(parsed(slow), "message")).starts_with("Failed to execute query. Raw error:\n")) << slow.body;
}

}  // namespace
}  // namespace qs::apis::record_api_testing
