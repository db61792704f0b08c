/*
 * Checks that reading a CREATE INDEX statement, writing it back, exporting it as JSON and
 * searching a list of statements give exact, expected results. Two parameterised suites run tables
 * of cases, one from statement to parsed members and one from a hand-made Index to its text. The
 * round-trip tests chain the two directions and compare both the parsed index and the rebuilt
 * text, and one of them also runs each built statement in a real SQLite database held in memory.
 */
#include "framework/tools/dbutils/index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace qs::dbutils {
namespace {

// One row of the parsing table. The designated initialisers used in the rows must follow the
// declaration order of Index, and members left out of a row are expected to be empty or false.
struct ParseCase {
  // Becomes the suffix of the test name, so it has to be unique in the table and made only of
  // ASCII letters, digits and underscores; GoogleTest rejects other names when it registers the
  // suite.
  std::string name;
  std::string statement;
  Index want;
  // Kept apart from `want` because an index that is not valid can still hold what was read: the
  // row without a name before ON expects table "t" and column "a", yet false here.
  bool valid;
};

class ParseIndexTest : public ::testing::TestWithParam<ParseCase> {};

// Compares member by member rather than with one ==, so that a failure names the member that
// differs.
TEST_P(ParseIndexTest, Parses) {
  const ParseCase& c = GetParam();
  const Index got = ParseIndex(c.statement);
  EXPECT_EQ(got.SchemaName, c.want.SchemaName);
  EXPECT_EQ(got.IndexName, c.want.IndexName);
  EXPECT_EQ(got.TableName, c.want.TableName);
  EXPECT_EQ(got.Where, c.want.Where);
  EXPECT_EQ(got.Unique, c.want.Unique);
  EXPECT_EQ(got.Optional, c.want.Optional);
  // Has to stop the test on a mismatch: the loop below runs to the size of `got.Columns` and
  // indexes `c.want.Columns` with the same counter, which would read past its end if fewer columns
  // were expected.
  ASSERT_EQ(got.Columns.size(), c.want.Columns.size());
  for (size_t i = 0; i < got.Columns.size(); ++i) {
    EXPECT_EQ(got.Columns[i].Name, c.want.Columns[i].Name) << "column " << i;
    EXPECT_EQ(got.Columns[i].Collate, c.want.Columns[i].Collate) << "column " << i;
    EXPECT_EQ(got.Columns[i].Sort, c.want.Columns[i].Sort) << "column " << i;
  }
  EXPECT_EQ(got.IsValid(), c.valid);
}

// Several rows fix where a column ends and what belongs to its name. Commas inside parentheses or
// quotes do not split, so "coalesce(a, b, 'x,y') COLLATE nocase, c" is two columns. A sort word
// counts only at the end, so "a DESC COLLATE nocase" leaves "a DESC" as the name. In "(a, 'b)" the
// open quote takes in the closing parenthesis, the list never ends and no column at all is
// expected, not even "a".
INSTANTIATE_TEST_SUITE_P(
    Statements, ParseIndexTest,
    ::testing::Values(
        ParseCase{"NoNameBeforeOn", "CREATE INDEX ON t (a)", {.TableName = "t", .Columns = {{"a", "", ""}}}, false},
        ParseCase{"NotAnIndexStatement", "DROP INDEX idx", {}, false},
        ParseCase{"Empty", "", {}, false},
        ParseCase{"FullLowerCase",
                  "create unique index if not exists `schema`.`idx` on `tbl` (a collate nocase desc, b) where c > 1",
                  {.SchemaName = "schema",
                   .IndexName = "idx",
                   .TableName = "tbl",
                   .Where = "c > 1",
                   .Columns = {{"a", "nocase", "DESC"}, {"b", "", ""}},
                   .Unique = true,
                   .Optional = true},
                  true},
        ParseCase{"SortBeforeCollationStaysInName", "CREATE INDEX idx ON t (a DESC COLLATE nocase)",
                  {.IndexName = "idx", .TableName = "t", .Columns = {{"a DESC", "nocase", ""}}}, true},
        ParseCase{"TextBeforeCreate", "-- the users' lookup\nCREATE INDEX idx ON t (a asc)",
                  {.IndexName = "idx", .TableName = "t", .Columns = {{"a", "", "ASC"}}}, true},
        ParseCase{"WhereEndingInParenthesis", "CREATE INDEX idx ON t (lower(a), b) WHERE (a != '' AND (b > 1))",
                  {.IndexName = "idx",
                   .TableName = "t",
                   .Where = "(a != '' AND (b > 1))",
                   .Columns = {{"lower(a)", "", ""}, {"b", "", ""}}},
                  true},
        ParseCase{"ParenthesisInsideQuotedColumnKeepsItsQuotes", "CREATE INDEX idx ON t (`a)b`)",
                  {.IndexName = "idx", .TableName = "t", .Columns = {{"`a)b`", "", ""}}}, true},
        ParseCase{"ExpressionEndingInAQuote", "CREATE INDEX idx_title ON posts (title || '-')",
                  {.IndexName = "idx_title", .TableName = "posts", .Columns = {{"title || '-'", "", ""}}}, true},
        ParseCase{"QuotedParenthesisAfterAName", "create index i on t(x ')')",
                  {.IndexName = "i", .TableName = "t", .Columns = {{"x ')'", "", ""}}}, true},
        ParseCase{"QuotedNameWithABlank", "CREATE INDEX idx ON t (\"first name\" DESC)",
                  {.IndexName = "idx", .TableName = "t", .Columns = {{"\"first name\"", "", "DESC"}}}, true},
        ParseCase{"BackslashName", "CREATE INDEX `\\` ON t (x)",
                  {.IndexName = "\\", .TableName = "t", .Columns = {{"x", "", ""}}}, true},
        ParseCase{"DoubledBackquoteInName", "CREATE INDEX `a``b` ON `my``table` (`x`)",
                  {.IndexName = "a`b", .TableName = "my`table", .Columns = {{"x", "", ""}}}, true},
        ParseCase{"QuotedNameWithBlanksAndDot", "CREATE INDEX `main`.\"my idx.1\" ON t (x)",
                  {.SchemaName = "main", .IndexName = "my idx.1", .TableName = "t", .Columns = {{"x", "", ""}}},
                  true},
        ParseCase{"ParenthesisRightAfterTable", "CREATE INDEX idx ON t(a)",
                  {.IndexName = "idx", .TableName = "t", .Columns = {{"a", "", ""}}}, true},
        ParseCase{"QuotedAndBracketedNames", "CREATE INDEX \"idx\" ON [t] ('a', \"b\", [c])",
                  {.IndexName = "idx", .TableName = "t", .Columns = {{"a", "", ""}, {"b", "", ""}, {"c", "", ""}}},
                  true},
        ParseCase{"ThreePartNameKeepsFirst", "CREATE INDEX a.b.c ON t (x)",
                  {.IndexName = "a", .TableName = "t", .Columns = {{"x", "", ""}}}, true},
        ParseCase{"QuotedDotIsPartOfTheName", "CREATE INDEX `a.b` ON t (x)",
                  {.IndexName = "a.b", .TableName = "t", .Columns = {{"x", "", ""}}}, true},
        ParseCase{"ExpressionColumn", "CREATE INDEX idx ON t (lower(name) ASC)",
                  {.IndexName = "idx", .TableName = "t", .Columns = {{"lower(name)", "", "ASC"}}}, true},
        ParseCase{"FunctionWithSeveralArgumentsIsOneColumn",
                  "CREATE INDEX idx ON t (coalesce(a, b, 'x,y') COLLATE nocase, c)",
                  {.IndexName = "idx",
                   .TableName = "t",
                   .Columns = {{"coalesce(a, b, 'x,y')", "nocase", ""}, {"c", "", ""}}},
                  true},
        ParseCase{"UnbalancedColumnsGiveNone", "CREATE INDEX idx ON t (a, 'b)",
                  {.IndexName = "idx", .TableName = "t"}, false},
        ParseCase{"BlankColumnsDropped", "CREATE INDEX idx ON t (a, , ``)",
                  {.IndexName = "idx", .TableName = "t", .Columns = {{"a", "", ""}}}, true},
        ParseCase{"MultiLineStatement",
                  "CREATE UNIQUE INDEX `idx_email`\n  ON `users` (\n  `email` COLLATE NOCASE asc,\n"
                  "  `tokenKey`\n)\nWHERE\n  email != ''\n",
                  {.IndexName = "idx_email",
                   .TableName = "users",
                   .Where = "email != ''",
                   .Columns = {{"email", "NOCASE", "ASC"}, {"tokenKey", "", ""}},
                   .Unique = true},
                  true},
        ParseCase{"ExpressionOverSeveralLinesStaysWhole",
                  "CREATE INDEX idx ON t (\n  lower(\n    name\n  ) DESC,\n  substr(a,\n 1, 2)\n)",
                  {.IndexName = "idx",
                   .TableName = "t",
                   .Columns = {{"lower(\n    name\n  )", "", "DESC"}, {"substr(a,\n 1, 2)", "", ""}}},
                  true},
        ParseCase{"CollationOnItsOwnLine", "CREATE INDEX idx ON t (\n  a\n    collate nocase\n    desc\n)",
                  {.IndexName = "idx", .TableName = "t", .Columns = {{"a", "nocase", "DESC"}}}, true}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// One row of the building table. The index is filled in directly, without the parser, so it can
// hold values such as a lower-case "desc" or a blank column name, which the parsing rows never
// expect as a result.
struct BuildCase {
  std::string name;
  Index index;
  std::string want;
};

class BuildTest : public ::testing::TestWithParam<BuildCase> {};

// The comparison is exact, so line breaks, the two-space indent and the commas are part of what is
// fixed here.
TEST_P(BuildTest, WritesExactText) { EXPECT_EQ(GetParam().index.Build(), GetParam().want); }

// Text is normalised only in part: the sort "desc" comes out as DESC while the collation "nocase"
// keeps its case, and "lower(b)" gets no backquotes because it is an expression. In the last row
// the blank column is left out, yet the remaining one still stands on a line of its own, so the
// layout follows the two stored columns and not the single one written.
INSTANTIATE_TEST_SUITE_P(
    Indexes, BuildTest,
    ::testing::Values(
        BuildCase{"NotValidGivesEmpty", {.IndexName = "idx", .TableName = "t"}, ""},
        BuildCase{"NoTableGivesEmpty", {.IndexName = "idx", .Columns = {{"a", "", ""}}}, ""},
        BuildCase{"SingleColumnOnOneLine",
                  {.IndexName = "idx", .TableName = "t", .Columns = {{"a", "", ""}}},
                  "CREATE INDEX `idx` ON `t` (`a`)"},
        BuildCase{"SeveralColumnsOnLinesOfTheirOwn",
                  {.SchemaName = "main",
                   .IndexName = "idx",
                   .TableName = "t",
                   .Where = "b != ''",
                   .Columns = {{"a", "nocase", "desc"}, {"lower(b)", "", ""}, {"c", "", "ASC"}},
                   .Unique = true,
                   .Optional = true},
                  "CREATE UNIQUE INDEX IF NOT EXISTS `main`.`idx` ON `t` (\n"
                  "  `a` COLLATE nocase DESC,\n"
                  "  lower(b),\n"
                  "  `c` ASC\n"
                  ") WHERE b != ''"},
        BuildCase{"BlankColumnSkipped",
                  {.IndexName = "idx", .TableName = "t", .Columns = {{" ", "", ""}, {"a", "", ""}}},
                  "CREATE INDEX `idx` ON `t` (\n  `a`\n)"}),
    [](const ::testing::TestParamInfo<BuildCase>& info) { return info.param.name; });

// Starts from lower-case keywords, a double-quoted table and a bare column, so the first build has
// to change the text. The second build must then change nothing.
TEST(IndexRoundTrip, ParseThenBuildNormalisesAndIsStable) {
  const std::string statement =
      "create unique index if not exists `idx` on \"t\" (a collate nocase desc, lower(b)) where b != ''";
  const Index parsed = ParseIndex(statement);
  const std::string built = parsed.Build();
  EXPECT_EQ(built,
            "CREATE UNIQUE INDEX IF NOT EXISTS `idx` ON `t` (\n"
            "  `a` COLLATE nocase DESC,\n"
            "  lower(b)\n"
            ") WHERE b != ''");
  // Uses the defaulted == of Index, which covers all members including the flags and each column's
  // collation and sort, so a detail lost while building shows up here.
  EXPECT_EQ(ParseIndex(built), parsed);
  EXPECT_EQ(ParseIndex(built).Build(), built);
}

// Statements that once built into something SQLite refused or that read
// back as another index: parse, build, parse again gives the same index,
// built again the same text, and SQLite accepts the built statement.
TEST(IndexRoundTrip, BuiltStatementsReadBackAndRun) {
  // Both texts are C++ literals, so a doubled backslash in them stands for a single one in the
  // SQL.
  struct Case {
    const char* statement;
    const char* built;
  };
  const Case cases[] = {
      {"CREATE INDEX idx_title ON posts (title || '-')", "CREATE INDEX `idx_title` ON `posts` (title || '-')"},
      {"CREATE INDEX `\\` ON posts (title)", "CREATE INDEX `\\` ON `posts` (`title`)"},
      {"CREATE INDEX idx ON posts (\"first name\")", "CREATE INDEX `idx` ON `posts` (\"first name\")"},
      {"CREATE INDEX `a``b` ON posts (`title` COLLATE nocase desc)",
       "CREATE INDEX `a``b` ON `posts` (`title` COLLATE nocase DESC)"},
      {"CREATE INDEX \"my idx\" ON posts ([first name], lower(title)) WHERE title != ''",
       "CREATE INDEX `my idx` ON `posts` (\n  [first name],\n  lower(title)\n) WHERE title != ''"},
      {"CREATE INDEX idx ON posts ('title', \"title\", `x\\`)",
       "CREATE INDEX `idx` ON `posts` (\n  `title`,\n  `title`,\n  `x\\`\n)"},
  };
  // The database lives in memory and disappears when the connection is closed, so the test leaves
  // no file behind and each run starts empty.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // The table needs all the columns that the cases index, including the one with a blank and the
  // one ending in a backslash, because SQLite refuses an index on a column it cannot find.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE posts (title TEXT, \"first name\" TEXT, `x\\` TEXT)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  for (const Case& c : cases) {
    const Index parsed = ParseIndex(c.statement);
    // Must end the test on failure. An index that is not valid builds into "", where the search
    // for a backquote further down finds nothing and substr would throw std::out_of_range.
    ASSERT_TRUE(parsed.IsValid()) << c.statement;
    const std::string built = parsed.Build();
    EXPECT_EQ(built, c.built);
    EXPECT_EQ(ParseIndex(built), parsed) << built;
    EXPECT_EQ(ParseIndex(built).Build(), built);
    // SQLite allocates the message only on an error and otherwise leaves the pointer null. It has
    // to be released with sqlite3_free, which accepts null.
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, built.c_str(), nullptr, nullptr, &err), SQLITE_OK) << built << ": " << (err ? err : "");
    sqlite3_free(err);
    // Drops the index again because the name `idx` occurs in more than one case, and creating it a
    // second time would fail. The name is cut from the built text, from the first backquote up to
    // " ON ", with its quoting intact: for the case with a doubled backquote that gives `a``b`. A
    // new case must therefore not use an index name that itself contains " ON ".
    sqlite3_exec(db, ("DROP INDEX " + built.substr(built.find('`'), built.find(" ON ") - built.find('`'))).c_str(),
                 nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);

  // Not SQL that SQLite takes, but it keeps its quote through the round trip.
  const Index quote = ParseIndex("create index i on t(x ')')");
  // The quoted parenthesis must not close the column list, and since "x ')'" is not a plain
  // identifier it is written without backquotes.
  EXPECT_EQ(quote.Build(), "CREATE INDEX `i` ON `t` (x ')')");
  EXPECT_EQ(ParseIndex(quote.Build()), quote);
}

// Compares whole strings because the order of the keys is part of the format; a comparison of
// parsed JSON would not notice a change in it.
TEST(IndexJSON, FieldsInOrder) {
  const Index index{.IndexName = "idx",
                    .TableName = "t",
                    .Where = "a > 1",
                    .Columns = {{"a", "nocase", "DESC"}},
                    .Unique = true};
  EXPECT_EQ(index.MarshalJSON(),
            R"({"schemaName":"","indexName":"idx","tableName":"t","where":"a \u003e 1",)"
            R"("columns":[{"name":"a","collate":"nocase","sort":"DESC"}],"unique":true,"optional":false})");
  // Unlike Build, the JSON form does not depend on validity: an empty index still gives the full
  // object, with "columns" as an empty array rather than null.
  EXPECT_EQ(Index{}.MarshalJSON(),
            R"({"schemaName":"","indexName":"","tableName":"","where":"","columns":[],"unique":false,"optional":false})");
}

TEST(FindSingleColumnUniqueIndex, SkipsMultiColumnAndNonUnique) {
  // The order matters. The first statement is passed over for its two columns and the second for
  // not being unique. The third matches despite its upper-case name, collation and WHERE, and
  // hides the fourth, which would match as well.
  const std::vector<std::string> indexes = {
      "CREATE UNIQUE INDEX idx_pair ON users (email, name)",
      "CREATE INDEX idx_plain ON users (email)",
      "CREATE UNIQUE INDEX idx_email ON users (`EMAIL` COLLATE NOCASE) WHERE email != ''",
      "CREATE UNIQUE INDEX idx_later ON users (email)",
  };
  const auto found = FindSingleColumnUniqueIndex(indexes, "email");
  // Guards the accesses below, since dereferencing an empty optional is undefined behaviour.
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->IndexName, "idx_email");
  // Shows that the caller gets the whole parsed index and not just its name.
  EXPECT_EQ(found->Columns[0].Collate, "NOCASE");

  // "name" occurs only as the second column of the pair, which does not make it unique on its own.
  // "emai" shows that a mere prefix is no match.
  EXPECT_FALSE(FindSingleColumnUniqueIndex(indexes, "name").has_value());
  EXPECT_FALSE(FindSingleColumnUniqueIndex(indexes, "emai").has_value());
  EXPECT_FALSE(FindSingleColumnUniqueIndex({}, "email").has_value());
}

// The lookup passes "Code" for a column written "code", so this also covers the comparison without
// regard to case.
TEST(FindSingleColumnUniqueIndex, ValidityNotRequired) {
  // No index name, so not valid, but still unique over the one column.
  const auto found = FindSingleColumnUniqueIndex({"CREATE UNIQUE INDEX ON t (code)"}, "Code");
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->IsValid());
}

}  // namespace
}  // namespace qs::dbutils
