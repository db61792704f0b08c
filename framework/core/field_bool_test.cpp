/*
 * Checks how input is converted to a bool, how a required field treats false, and how the settings
 * are read and written. Set goes through the field's conversion while SetRaw does not, and the
 * value test uses both to reach the accepted and the rejected types.
 */
#include "framework/core/field_bool.h"

#include <gtest/gtest.h>

#include "framework/core/field_test_support.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {
namespace {

using testing::makeCollection;
using testing::newField;
using testing::outcome;

class BoolFieldTest : public testing::NoDBAppTest {};

TEST_F(BoolFieldTest, PrepareAndValidate) {
  auto f = newField<BoolField>("on");
  f->Required = true;
  auto c = makeCollection({f});
  struct Case {
    Any input;
    bool stored;
    std::string code;
  };
  // Text is converted by its value, not by being non-empty: "on" gives false and so fails the
  // required rule, while "TRUE" and "1" give true. Null also becomes false.
  const Case cases[] = {
      {Any("on"), false, "validation_required"}, {Any("TRUE"), true, ""},  {Any("1"), true, ""},
      {Any(2), true, ""},                       {Any(), false, "validation_required"}, {Any(true), true, ""},
  };
  for (const auto& cs : cases) {
    auto r = NewRecord(c);
    r->Set("on", cs.input);
    EXPECT_EQ(r->GetRaw("on"), Any(cs.stored)) << textfmt::formatValue(cs.input);
    EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).code, cs.code) << textfmt::formatValue(cs.input);
  }
  auto r = NewRecord(c);
  EXPECT_EQ(r->GetRaw("on"), Any(false)) << "a new record holds the empty value";
  // The text "true" would convert under Set, but SetRaw stores it as it is, and validation does
  // not convert.
  r->SetRaw("on", Any("true"));
  EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).code, "validation_unsupported_value_type");

  f->Required = false;
  r->Set("on", Any(false));
  EXPECT_TRUE(f->ValidateValue(ctx, *app, *r));
  EXPECT_EQ(f->ColumnType(*app), "BOOLEAN DEFAULT FALSE NOT NULL");
}

TEST_F(BoolFieldTest, SettingsRoundTrip) {
  BoolField f;
  // "ID" still fills Id, so key case does not matter here, and the unknown key is passed over
  // without an error.
  ASSERT_TRUE(f.LoadSettings(Any::Map{{"name", Any("b")}, {"ID", Any("x1")}, {"required", Any(true)},
                                      {"help", Any("hint")}, {"unknown", Any(1)}}));
  EXPECT_EQ(f.Name, "b");
  EXPECT_EQ(f.Id, "x1");
  EXPECT_TRUE(f.Required);
  EXPECT_EQ(f.SettingsMap(), (Any::Map{{"help", Any("hint")},
                                       {"hidden", Any(false)},
                                       {"id", Any("x1")},
                                       {"name", Any("b")},
                                       {"presentable", Any(false)},
                                       {"required", Any(true)},
                                       {"system", Any(false)}}));
  // Reading a setting is strict, unlike setting a value: text is no bool here.
  EXPECT_FALSE(f.LoadSettings(Any::Map{{"required", Any("yes")}}));
  EXPECT_TRUE(f.ValidateSettings(ctx, *app, *makeCollection({})));
}

}  // namespace
}  // namespace qs::core
