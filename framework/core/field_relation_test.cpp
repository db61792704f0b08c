/*
 * Checks how relation ids are normalised, changed by key modifiers, validated against real rows
 * and limited by the settings. The first two tests need only a record in memory. Those built on
 * RelationFieldTest use a database with a posts table and stored collections, because validation
 * looks up the collection and counts its rows.
 */
#include "framework/core/field_relation.h"

#include <gtest/gtest.h>

#include "framework/core/field_test_support.h"
#include "framework/tools/sqldb/value.h"

namespace qs::core {
namespace {

using testing::makeCollection;
using testing::newField;
using testing::outcome;
using testing::texts;

// Builds a field whose id is fixed, so that the stored and the changed field can be matched in the
// settings test. A maxSelect of 0 gives a single relation.
std::shared_ptr<RelationField> relation(int64_t maxSelect, std::string collectionId = "posts_id") {
  auto f = newField<RelationField>("rel");
  f->Id = "rel1";
  f->MaxSelect = maxSelect;
  f->CollectionId = std::move(collectionId);
  return f;
}

TEST(RelationFieldValueTest, Normalisation) {
  struct Case {
    int64_t maxSelect;
    Any input;
    Any stored;
  };
  // Repeats go first and a single relation then keeps the last id: a, b, a becomes a, b and then
  // b. A JSON list in text is split, but "a,b" is not split at the comma and stays one id.
  const Case cases[] = {
      {0, texts({"a", "b", "a"}), Any("b")},
      {2, texts({"a", "b", "a"}), texts({"a", "b"})},
      {0, Any(R"(["a","b"])"), Any("b")},
      {0, Any("a,b"), Any("a,b")},
      {0, Any(), Any("")},
      {3, Any(""), texts({})},
  };
  for (const auto& c : cases) {
    auto f = relation(c.maxSelect);
    auto r = NewRecord(makeCollection({f}));
    r->Set("rel", c.input);
    EXPECT_EQ(r->GetRaw("rel"), c.stored);
  }
  auto multi = relation(3);
  auto r = NewRecord(makeCollection({multi}));
  // With nothing set, the driver values equal the column defaults: "[]" for a list and the empty
  // text for a single id.
  EXPECT_EQ(sqldb::fromAny(*multi->DriverValue(*r)), sqldb::Value("[]"));
  auto single = relation(0);
  auto s = NewRecord(makeCollection({single}));
  EXPECT_EQ(sqldb::fromAny(*single->DriverValue(*s)), sqldb::Value(""));
  // SetRaw leaves both ids in the record, which the setter would have reduced to one.
  s->SetRaw("rel", texts({"x", "y"}));
  EXPECT_EQ(*single->DriverValue(*s), Any("y")) << "the column of a single relation holds the last id";
}

TEST(RelationFieldValueTest, Modifiers) {
  auto single = relation(0);
  auto s = NewRecord(makeCollection({single}));
  s->Set("rel", Any("a"));
  // Adding at the end gives a, b, and the last id wins.
  s->Set("rel+", Any("b"));
  EXPECT_EQ(s->GetRaw("rel"), Any("b"));
  s->Set("rel", Any("a"));
  // Adding in front gives b, a, so the single relation keeps a.
  s->Set("+rel", Any("b"));
  EXPECT_EQ(s->GetRaw("rel"), Any("a"));
  s->Set("rel-", Any("a"));
  EXPECT_EQ(s->GetRaw("rel"), Any(""));

  auto multi = relation(5);
  auto m = NewRecord(makeCollection({multi}));
  m->Set("rel", texts({"a", "b"}));
  // The id b is already there and is not added again; only c is new.
  m->Set("rel+", texts({"b", "c"}));
  EXPECT_EQ(m->GetRaw("rel"), texts({"a", "b", "c"}));
  m->Set("rel", texts({"a", "b"}));
  m->Set("+rel", Any("c"));
  EXPECT_EQ(m->GetRaw("rel"), texts({"c", "a", "b"}));
  m->Set("rel", texts({"a", "b"}));
  // Removing x, which is not in the list, changes nothing.
  m->Set("rel-", texts({"b", "x"}));
  EXPECT_EQ(m->GetRaw("rel"), texts({"a"}));
}

class RelationFieldTest : public testing::FieldsAppTest {
 protected:
  void SetUp() override {
    FieldsAppTest::SetUp();
    // A fatal failure in the base class only leaves that function, so without this check the
    // set-up would go on with a broken base.
    if (HasFatalFailure()) return;
    // Validation counts rows in the table that has the collection's name, so the table and the
    // stored collection must both be called "posts".
    exec("CREATE TABLE posts (id TEXT PRIMARY KEY NOT NULL)");
    exec("INSERT INTO posts (id) VALUES ('p1'), ('p2'), ('p3'), ('p4')");
    posts = makeCollection({}, "posts", "posts_id");
    storeCollection(*posts);
    // Only the definition of the view is stored, which is enough for the settings test; no value
    // test reads rows from it.
    auto view = makeCollection({}, "posts_view", "view_id", "view");
    storeCollection(*view);
  }

  CollectionPtr posts;
};

TEST_F(RelationFieldTest, Values) {
  struct Case {
    const char* name;
    int64_t minSelect, maxSelect;
    bool required;
    std::string collectionId;
    Any raw;
    std::string code;
  };
  // An empty list passes in spite of a minimum of 2, because emptiness is judged before the count.
  // A collection given by name is accepted here, though the settings test refuses it.
  const Case cases[] = {
      {"existing ids", 0, 3, false, "posts_id", texts({"p1", "p2"}), ""},
      {"one missing", 0, 3, false, "posts_id", texts({"p1", "nope"}), "validation_missing_rel_records"},
      {"too many", 0, 3, false, "posts_id", texts({"p1", "p2", "p3", "p4"}), "validation_too_many_values"},
      {"single given a list", 0, 0, false, "posts_id", texts({"p1", "p2"}), "validation_too_many_values"},
      {"min not met", 2, 3, false, "posts_id", texts({"p1"}), "validation_not_enough_values"},
      {"no ids with min", 2, 3, false, "posts_id", texts({}), ""},
      {"required", 0, 3, true, "posts_id", texts({}), "validation_required"},
      {"missing collection", 0, 3, false, "nope", texts({"p1"}), "validation_missing_rel_collection"},
      {"by name also found", 0, 1, false, "posts", Any("p1"), ""},
  };
  for (const auto& cs : cases) {
    auto f = relation(cs.maxSelect, cs.collectionId);
    f->MinSelect = cs.minSelect;
    f->Required = cs.required;
    auto r = NewRecord(makeCollection({f}));
    // SetRaw keeps the whole list; with Set the single relation would hold only p2 and the case
    // could not fail.
    r->SetRaw("rel", cs.raw);
    EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).code, cs.code) << cs.name;
  }
  auto f = relation(3);
  auto r = NewRecord(makeCollection({f}));
  r->SetRaw("rel", texts({"p1", "p2", "p3", "p4"}));
  const auto o = outcome(f->ValidateValue(ctx, *app, *r));
  // The placeholder in the message is filled in from the error's parameters.
  EXPECT_EQ(o.text, "Select no more than 3");
  EXPECT_EQ(o.params.at("maxSelect"), Any(3));
  auto one = relation(0);
  auto r1 = NewRecord(makeCollection({one}));
  r1->SetRaw("rel", texts({"p1", "p2"}));
  // MaxSelect is 0, but the limit reported is the one really applied, which is 1.
  EXPECT_EQ(outcome(one->ValidateValue(ctx, *app, *r1)).params.at("maxSelect"), Any(1));
}

TEST_F(RelationFieldTest, Settings) {
  struct Case {
    const char* name;
    std::string collectionId;
    int64_t minSelect, maxSelect;
    std::string holderType;
    std::map<std::string, std::string> codes;
  };
  // Each case expects one error at most. "min without max" and "max below min" are both reported
  // under maxSelect, although MinSelect causes them.
  const Case cases[] = {
      {"by id", "posts_id", 0, 0, "base", {}},
      {"by name", "posts", 0, 0, "base", {{"collectionId", "validation_field_relation_missing_collection"}}},
      {"empty", "", 0, 0, "base", {{"collectionId", "validation_required"}}},
      {"to a view from a base", "view_id", 0, 0, "base",
       {{"collectionId", "validation_relation_field_non_view_base_collection"}}},
      {"to a view from a view", "view_id", 0, 0, "view", {}},
      {"min without max", "posts_id", 2, 0, "base", {{"maxSelect", "validation_required"}}},
      {"max below min", "posts_id", 2, 1, "base", {{"maxSelect", "validation_min_greater_equal_than_required"}}},
      {"negative min", "posts_id", -1, 0, "base", {{"minSelect", "validation_min_greater_equal_than_required"}}},
  };
  for (const auto& cs : cases) {
    auto f = relation(cs.maxSelect, cs.collectionId);
    f->MinSelect = cs.minSelect;
    // The holder's type decides whether a view may be the target: the same "view_id" fails from a
    // base collection and passes from a view.
    auto holder = makeCollection({f}, "holder", "holder_id", cs.holderType);
    EXPECT_EQ(testing::settingsCodes(f->ValidateSettings(ctx, *app, *holder)), cs.codes) << cs.name;
  }

  // A stored relation field cannot point elsewhere.
  exec("CREATE TABLE others (id TEXT PRIMARY KEY NOT NULL)");
  // The new target exists and is no view, so nothing but the change itself can be refused.
  storeCollection(*makeCollection({}, "others", "others_id"));
  auto f = relation(0, "posts_id");
  auto holder = makeCollection({f}, "holder", "holder_id");
  storeCollection(*holder);
  // The comparison with the stored field is made only for a collection that is not new; without
  // this call the change would pass.
  holder->MarkAsNotNew();
  // Changes the field in the holder only; the test relies on the stored collection still naming
  // posts_id.
  f->CollectionId = "others_id";
  EXPECT_EQ(testing::settingsCodes(f->ValidateSettings(ctx, *app, *holder)),
            (std::map<std::string, std::string>{{"collectionId", "validation_field_relation_change"}}));
  // With the stored id back in place the same field passes again.
  f->CollectionId = "posts_id";
  EXPECT_TRUE(f->ValidateSettings(ctx, *app, *holder));
}

}  // namespace
}  // namespace qs::core
