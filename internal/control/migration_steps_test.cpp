// The steps that the control-plane migration files share, on a
// bootstrapped app: a created collection takes over the record table of
// its name that lost its collection, with the columns that later steps
// gave it.

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "migrations/control_steps.h"

namespace tavix::migrations {
namespace {

constexpr FieldSpec kTitle[] = {{"title", kTextReq}};
constexpr FieldSpec kLaterSince[] = {{"since", kInt}};
constexpr FieldSpec kLaterTier[] = {{"tier", kText}, {"kinds", R"("type":"json","maxSize":65536)"}};
constexpr FieldSpec kStray[] = {{"stray", kText}};
constexpr FieldSpec kSinceAsText[] = {{"since", kText}};

class CreateIfAbsentTest : public qs::apis::testing::ApiAppTest {
 protected:
  qs::Status create(const std::string& name) {
    return createIfAbsent(
        *app, name, {{"title", kTextReq}},
        [&](Collection& c) { c.AddIndex("idx_" + name + "_title", false, "title", ""); }, {kLaterSince, kLaterTier});
  }

  // The collection as an earlier run left it: made with the fields of each
  // list, holding one row, and then without its collections row.
  void keptTable(const std::string& name, const std::vector<std::span<const FieldSpec>>& lists) {
    auto c = qs::core::NewBaseCollection(name);
    for (auto list : lists) ASSERT_TRUE(ensureFields(*c, list));
    ASSERT_TRUE(app->Save(c));
    auto db = *app->DB();
    ASSERT_TRUE(db->NewQuery("INSERT INTO {{" + name + "}} (id, title) VALUES ('keptrow00000001', 'kept')").Execute());
    ASSERT_TRUE(db->NewQuery("DELETE FROM _collections WHERE id = {:id}").Bind("id", c->Id).Execute());
    ASSERT_TRUE(app->ReloadCachedCollections());
  }

  std::vector<std::string> fieldNames(const std::string& name) {
    std::vector<std::string> names;
    auto c = app->FindCollectionByNameOrId(name);
    if (!c) return names;
    for (const auto& f : (*c)->Fields) names.push_back(f->GetName());
    return names;
  }

  std::vector<std::string> titles(const std::string& name) {
    std::vector<std::string> out;
    auto rows = (*app->DB())->NewQuery("SELECT title FROM {{" + name + "}}").All();
    if (rows) {
      for (const auto& row : *rows) out.push_back(row["title"].toText());
    }
    return out;
  }
};

TEST_F(CreateIfAbsentTest, TakesOverAKeptTableWithTheColumnsLaterStepsGaveIt) {
  struct Case {
    const char* name;
    bool kept;
    std::vector<std::span<const FieldSpec>> earlier;
    std::vector<std::string> fields;  // of the collection made; none when refused
    bool laterStepsAdd;               // whether the later steps still add a field
    std::vector<std::string> rows;
    std::string error;  // "" when the step succeeds
  } cases[] = {
      {"none_kept", false, {}, {"id", "title"}, true, {}, ""},
      {"kept_after_every_step", true, {kTitle, kLaterSince, kLaterTier}, {"id", "title", "since", "tier", "kinds"},
       false, {"kept"}, ""},
      {"kept_before_the_last_step", true, {kTitle, kLaterSince}, {"id", "title", "since"}, true, {"kept"}, ""},
      {"kept_before_the_later_steps", true, {kTitle}, {"id", "title"}, true, {"kept"}, ""},
      {"kept_with_a_column_no_step_names", true, {kTitle, kStray}, {}, false, {"kept"},
       "has the column stray, which is no field of the collection"},
      {"kept_with_a_column_of_another_type", true, {kTitle, kSinceAsText}, {}, false, {"kept"},
       "the column since of the existing table kept_with_a_column_of_another_type is TEXT, not NUMERIC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kept) keptTable(c.name, c.earlier);
    if (HasFatalFailure()) return;

    qs::Status st = create(c.name);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
      EXPECT_FALSE(app->FindCollectionByNameOrId(c.name));
      EXPECT_EQ(titles(c.name), c.rows) << "the table is untouched";
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(fieldNames(c.name), c.fields);
    EXPECT_EQ(titles(c.name), c.rows);

    // The later steps find their fields where the kept table had them,
    // and add the others as on a fresh directory.
    auto made = *app->FindCollectionByNameOrId(c.name);
    auto fresh = qs::core::NewBaseCollection(c.name);
    ASSERT_TRUE(ensureFields(*fresh, kTitle));
    bool added = false;
    for (auto list : {std::span<const FieldSpec>(kLaterSince), std::span<const FieldSpec>(kLaterTier)}) {
      ASSERT_TRUE(ensureFields(*fresh, list));
      auto one = ensureFields(*made, list);
      ASSERT_TRUE(one);
      added = added || *one;
    }
    EXPECT_EQ(added, c.laterStepsAdd);
    EXPECT_EQ(*made->Fields.MarshalJSON(), *fresh->Fields.MarshalJSON()) << "the fields a fresh directory gets";
    ASSERT_TRUE(app->Save(made));
    EXPECT_EQ(titles(c.name), c.rows);
  }
}

}  // namespace
}  // namespace tavix::migrations
