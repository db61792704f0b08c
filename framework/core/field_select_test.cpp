/*
 * Follows select values from Set to the driver value, then checks value and settings validation.
 * The tests of shaping and modifiers go through Set, so setters run, whereas the validation tests
 * use SetRaw to place values exactly as given. No table is needed, as the fields are called
 * directly on records held in memory.
 */
#include "framework/core/field_select.h"

#include <gtest/gtest.h>

#include "framework/core/field_test_support.h"
#include "framework/tools/sqldb/value.h"

namespace qs::core {
namespace {

using testing::makeCollection;
using testing::newField;
using testing::outcome;
using testing::texts;

class SelectFieldTest : public testing::NoDBAppTest {};

TEST_F(SelectFieldTest, Normalisation) {
  struct Case {
    int64_t maxSelect;
    Any input;
    Any stored;
  };
  // The JSON text is parsed and loses its blank and its second "a", while "a,b" is not split at
  // the comma and stays one item. A null becomes an empty text or an empty list, depending on
  // maxSelect.
  const Case cases[] = {
      {0, texts({"a", "b"}), Any("b")},
      {2, texts({"a", "b"}), texts({"a", "b"})},
      {2, Any(R"(["a","","a","b"])"), texts({"a", "b"})},
      {2, Any("a,b"), texts({"a,b"})},
      {0, Any(), Any("")},
      {3, Any(), texts({})},
  };
  for (const auto& c : cases) {
    auto f = newField<SelectField>("tags");
    f->MaxSelect = c.maxSelect;
    auto r = NewRecord(makeCollection({f}));
    r->Set("tags", c.input);
    EXPECT_EQ(r->GetRaw("tags"), c.stored);
    // Shaping an already shaped value must change nothing, so the driver value equals the stored
    // one.
    EXPECT_EQ(*f->DriverValue(*r), c.stored);
  }
  auto multi = newField<SelectField>("tags");
  multi->MaxSelect = 2;
  auto r = NewRecord(makeCollection({multi}));
  // A field that was never set still gives "[]", which the NOT NULL column needs.
  EXPECT_EQ(sqldb::fromAny(*multi->DriverValue(*r)), sqldb::Value("[]"));
  EXPECT_EQ(multi->ColumnType(*app), "JSON DEFAULT '[]' NOT NULL");
  EXPECT_EQ(newField<SelectField>("x")->ColumnType(*app), "TEXT DEFAULT '' NOT NULL");
}

TEST_F(SelectFieldTest, Modifiers) {
  auto f = newField<SelectField>("tags");
  f->MaxSelect = 5;
  auto r = NewRecord(makeCollection({f}));
  r->Set("tags", texts({"a", "b"}));
  r->Set("tags+", Any("c"));
  EXPECT_EQ(r->GetRaw("tags"), texts({"a", "b", "c"}));
  r->Set("tags", texts({"a", "b"}));
  r->Set("+tags", Any("b"));
  // "b" moves to the front: prepending gives b, a, b, and of the two the first is kept.
  EXPECT_EQ(r->GetRaw("tags"), texts({"b", "a"}));
  r->Set("tags-", Any("a"));
  EXPECT_EQ(r->GetRaw("tags"), texts({"b"}));
  r->Set("tags+", Any("b"));
  // Adding an item that is already there leaves the list as it was.
  EXPECT_EQ(r->GetRaw("tags"), texts({"b"}));

  auto single = newField<SelectField>("one");
  auto s = NewRecord(makeCollection({single}));
  s->Set("one", Any("a"));
  s->Set("one+", Any("b"));
  // On a single-value field the last item wins: a with b appended gives b.
  EXPECT_EQ(s->GetRaw("one"), Any("b"));
  s->Set("+one", Any("c"));
  // Prepending gives c, b, and the last item is still b, so the new value is dropped.
  EXPECT_EQ(s->GetRaw("one"), Any("b"));
  s->Set("one-", Any("b"));
  EXPECT_EQ(s->GetRaw("one"), Any(""));
}

TEST_F(SelectFieldTest, Values) {
  struct Case {
    int64_t maxSelect;
    bool required;
    Any input;
    std::string code;
  };
  // Three items against a limit of 2 fail on the count although each one is allowed, and "A" fails
  // because letter case counts. In the last row maxSelect 0 still permits one value.
  const Case cases[] = {
      {2, false, texts({}), ""},
      {2, true, texts({}), "validation_required"},
      {2, false, texts({"a", "b", "c"}), "validation_too_many_values"},
      {2, false, texts({"a", "x"}), "validation_invalid_value"},
      {2, false, texts({"A"}), "validation_invalid_value"},
      {0, false, Any("c"), ""},
  };
  for (const auto& cs : cases) {
    auto f = newField<SelectField>("tags");
    f->Values = {"a", "b", "c"};
    f->MaxSelect = cs.maxSelect;
    f->Required = cs.required;
    auto r = NewRecord(makeCollection({f}));
    // SetRaw skips the setter, so the surplus item reaches validation unchanged.
    r->SetRaw("tags", cs.input);
    EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).code, cs.code) << cs.code;
  }
  auto f = newField<SelectField>("tags");
  f->Values = {"a", "b", "c"};
  f->MaxSelect = 2;
  auto r = NewRecord(makeCollection({f}));
  r->SetRaw("tags", texts({"a", "b", "c"}));
  EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).params.at("maxSelect"), Any(2));
  r->SetRaw("tags", texts({"zz"}));
  EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).text, "Invalid value zz");
}

TEST_F(SelectFieldTest, Settings) {
  auto f = newField<SelectField>("tags");
  // The id is set so that the common rules pass and only the values error remains.
  f->Id = "s1";
  EXPECT_EQ(testing::settingsCodes(f->ValidateSettings(ctx, *app, *makeCollection({f}))),
            (std::map<std::string, std::string>{{"values", "validation_required"}}));
  f->Values = {"a", "b"};
  // Three choices out of two values break the upper bound; the 2 further down is the highest
  // setting allowed.
  f->MaxSelect = 3;
  auto st = f->ValidateSettings(ctx, *app, *makeCollection({f}));
  EXPECT_EQ(testing::settingsCodes(st),
            (std::map<std::string, std::string>{{"maxSelect", "validation_max_less_equal_than_required"}}));
  f->MaxSelect = 2;
  EXPECT_TRUE(f->ValidateSettings(ctx, *app, *makeCollection({f})));
  // Only zero is exempt from the range check, so a negative number falls below the minimum of 0.
  f->MaxSelect = -1;
  EXPECT_FALSE(f->ValidateSettings(ctx, *app, *makeCollection({f})));
}

}  // namespace
}  // namespace qs::core
