/*
 * Covers both halves of sorting: how a text splits into fields, and which ORDER BY entry or error
 * each field gives. The second half needs resolver results of several kinds, so a small resolver
 * supplies the odd ones and hands other names to the shared test resolver.
 */
#include "framework/tools/search/sort.h"

#include <gtest/gtest.h>

#include "framework/tools/search/testing_resolver.h"

namespace qs::search {
namespace {

TEST(SortTest, ParseSortFromString) {
  // Trimming happens once, before the sign is removed: " - a " becomes "- a" and then " a", so the
  // inner blank stays in the name. Empty text still gives one field, with an empty name.
  const struct {
    std::string text;
    std::vector<SortField> want;
  } cases[] = {
      {"-created,+title, name", {{"created", "DESC"}, {"title", "ASC"}, {"name", "ASC"}}},
      {"created,", {{"created", "ASC"}, {"", "ASC"}}},
      {" - a ", {{" a", "DESC"}}},
      {"@random,-@rowid", {{"@random", "ASC"}, {"@rowid", "DESC"}}},
      {"", {{"", "ASC"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSortFromString(c.text), c.want) << c.text;
}

// Resolves "value" to a bound parameter and "nothing" to NULL.
class SortResolver final : public FieldResolver {
 public:
  qs::Result<ResolverResult> Resolve(std::string_view field) override {
    ResolverResult r;
    if (field == "value") {
      r.Identifier = "{:x}";
      r.Params = {{"x", 1}};
      return r;
    }
    if (field == "nothing") {
      // Mixed case on purpose: the check for NULL must ignore letter case.
      r.Identifier = "Null";
      return r;
    }
    // A successful result with an empty Identifier, which is a different path from the failed
    // resolve that "missing" takes.
    if (field == "empty") return r;
    return inner_.Resolve(field);
  }
  Status UpdateQuery(sqldb::SelectQuery&) override { return ok(); }

 private:
  testing::ItemsResolver inner_;
};

TEST(SortTest, BuildExpr) {
  const struct {
    SortField field;
    std::string want;
  } cases[] = {
      {{"title", "DESC"}, "[[r.title]] DESC"},
      {{"title", "asc"}, "[[r.title]] ASC"},
      {{"@random", "DESC"}, "RANDOM()"},
      {{"@rowid", "DESC"}, "[[_rowid_]] DESC"},
      {{"json", "ASC"}, "JSON_EXTRACT([[r.meta]], '$.a') ASC"},
      {{"value", "ASC"}, "error: invalid sort field \"value\""},
      {{"nothing", "ASC"}, "error: invalid sort field \"nothing\""},
      {{"empty", "ASC"}, "error: invalid sort field \"empty\""},
      {{"", "ASC"}, "error: invalid sort field \"\""},
      {{"missing", "ASC"}, "error: invalid sort field \"missing\""},
      {{"title", "ASC; DROP TABLE items"}, "error: invalid sort direction \"ASC; DROP TABLE items\""},
      {{"tags", "ASC"},
       "error: invalid sort field \"tags\": the field can hold several values for one row and has no order"},
  };
  // One resolver can serve all the cases because BuildExpr calls only Resolve; the join remembered
  // for "tags" would matter only in UpdateQuery.
  SortResolver resolver;
  for (const auto& c : cases) {
    auto got = c.field.BuildExpr(resolver);
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want) << c.field.Name;
  }
  // The table compares message text only. This checks that the sentinel can still be recognised
  // through the wrapping that adds the field name.
  auto multi = SortField{"tags", "ASC"}.BuildExpr(resolver);
  ASSERT_FALSE(multi);
  EXPECT_TRUE(is(multi.error(), ErrMultiValuedSort));
}

}  // namespace
}  // namespace qs::search
