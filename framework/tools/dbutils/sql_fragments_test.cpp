/*
 * Fixes the exact SQL text produced for reading JSON columns, and which column names and paths are
 * refused before any text is produced. The expected strings keep the [[name]] placeholders, as
 * quoting happens later. Refusals are checked by the kind of error, so a bad path and a bad column
 * cannot be mistaken for each other.
 */
#include "framework/tools/dbutils/sql_fragments.h"

#include <gtest/gtest.h>

namespace qs::dbutils {
namespace {

// Gives the expected text only up to the opening quote of the second path; the caller appends that
// path and the closing "') END)". For "[0]" the two paths are "$[0]" and "$.qs[0]".
std::string extract(std::string_view column, std::string_view path) {
  return "(CASE WHEN json_valid([[" + std::string(column) + "]]) THEN JSON_EXTRACT([[" + std::string(column) +
         "]], '" + std::string(path) + "') ELSE JSON_EXTRACT(json_object('qs', [[" + std::string(column) +
         "]]), '";
}

TEST(JSONExtract, PathForms) {
  struct Case {
    std::string path;
    std::string main;      // the path read from valid JSON
    std::string fallback;  // the path read from the wrapped plain value
  };
  const Case cases[] = {
      {"[0]", "$[0]", "$.qs[0]"},
      {"a.b", "$.a.b", "$.qs.a.b"},
      {"", "$", "$.qs"},
      {".a", "$.a", "$.qs.a"},
      {"items[0].title", "$.items[0].title", "$.qs.items[0].title"},
      {"[12][3].x_1", "$[12][3].x_1", "$.qs[12][3].x_1"},
  };
  for (const Case& c : cases) {
    const auto got = JSONExtract("t.data", c.path);
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, extract("t.data", c.main) + c.fallback + "') END)") << c.path;
  }
}

TEST(JSONExtract, RefusesPathsThatAreNotPlainSteps) {
  // The last entry passes its length because the constructor would otherwise stop at the NUL byte
  // and yield "a", a path that is accepted.
  const std::string paths[] = {
      "a'b", "'); DROP TABLE users; --", "a b", " a", "$", "$.a", "*", "a.*", "a..b", "a.", ".",
      "[", "[]", "[a]", "[1", "[-1]", "[1]]", "a-b", "a]", "a\"b", "\u00E4", std::string("a\0b", 3),
  };
  for (const std::string& path : paths) {
    const auto got = JSONExtract("data", path);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_TRUE(qs::is(got.error(), ErrInvalidJSONPath)) << got.error().message();
  }
}

const std::string kBadColumns[] = {
    "", "a b", "a]]", "a.b.c", ".a", "a.", "x'y", "[[a]]", "a;b", "lower(a)", "a-b", "\u00E4",
};

TEST(SQLFragments, RefuseColumnsThatAreNotPlainIdentifiers) {
  for (const std::string& column : kBadColumns) {
    // The path "a" is a good one, so a refusal by JSONExtract can only come from the column.
    const Result<std::string> results[] = {JSONExtract(column, "a"), JSONEach(column), JSONArrayLength(column)};
    for (const auto& got : results) {
      ASSERT_FALSE(got.has_value()) << column;
      EXPECT_TRUE(qs::is(got.error(), ErrInvalidColumnName)) << got.error().message();
    }
  }
}

TEST(JSONEach, KeepsPlaceholders) {
  const auto got = JSONEach("__je_posts.tags");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            "json_each(CASE WHEN iif(json_valid([[__je_posts.tags]]), json_type([[__je_posts.tags]])='array', "
            "FALSE) THEN [[__je_posts.tags]] ELSE json_array([[__je_posts.tags]]) END)");
}

TEST(JSONArrayLength, KeepsPlaceholders) {
  const auto got = JSONArrayLength("tags");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            "json_array_length(CASE WHEN iif(json_valid([[tags]]), json_type([[tags]])='array', FALSE) "
            "THEN [[tags]] ELSE (CASE WHEN [[tags]] = '' OR [[tags]] IS NULL THEN json_array() "
            "ELSE json_array([[tags]]) END) END)");
}

TEST(AliasOrIdentifier, LastName) {
  struct Case {
    std::string in, want;
  };
  // A name counts only at the very end, so a trailing blank or a quoted alias returns the input
  // unchanged. In "users AS" nothing follows the keyword, so "AS" itself is taken as the name.
  const Case cases[] = {
      {"users AS u", "u"},
      {"users as u", "u"},
      {"users u", "u"},
      {"users", "users"},
      {"", ""},
      {"main.users\tAs\tu_1", "u_1"},
      {"(SELECT 1) my-alias.x", "my-alias.x"},
      {"a b c", "c"},
      {"users AS", "AS"},
      {"users u ", "users u "},
      {"users AS 'u'", "users AS 'u'"},
  };
  for (const Case& c : cases) EXPECT_EQ(AliasOrIdentifier(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qs::dbutils
