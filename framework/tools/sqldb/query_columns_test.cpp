// The result columns a query reports before its rows.

#include <gtest/gtest.h>

#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/test_scratch_dir.h"

namespace qs::sqldb {
namespace {

class QueryColumnsTest : public testing::DBTest {};

TEST_F(QueryColumnsTest, NamesAndDeclaredTypesEvenWithoutRows) {
  auto db = open();
  ASSERT_TRUE(db->NewQuery("CREATE TABLE t (id INTEGER PRIMARY KEY, name varchar(20))").Execute());
  std::vector<ColumnInfo> seen;
  // Counted apart from the columns seen, since a second call with the same columns would leave the
  // vector looking right.
  int calls = 0;
  // The table is still empty, so the columns can't come from a row that was read; the third one is
  // an expression, to cover a column without a declared type.
  auto st = db->NewQuery("SELECT id, name, 1 + 1 AS two FROM t")
                .WithColumns([&](const std::vector<ColumnInfo>& columns) {
                  ++calls;
                  seen = columns;
                })
                .Each([](const Row&) { return ok(); });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].name, "id");
  EXPECT_EQ(seen[0].declType, "INTEGER");
  EXPECT_EQ(seen[1].declType, "varchar(20)");
  EXPECT_EQ(seen[2].name, "two");
  EXPECT_EQ(seen[2].declType, "");
}

}  // namespace
}  // namespace qs::sqldb
