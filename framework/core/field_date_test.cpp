/*
 * Checks the date field's required rule, its bounds and its settings. Each table case builds a new
 * field and record, sets the input through the field's conversion and compares the error code. The
 * last part of the value test looks at the message text, the stored type and a value that skipped
 * the conversion.
 */
#include "framework/core/field_date.h"

#include <gtest/gtest.h>

#include "framework/core/field_test_support.h"
#include "framework/tools/types/any_object.h"

namespace qs::core {
namespace {

using testing::makeCollection;
using testing::newField;
using testing::outcome;
using types::DateTime;

class DateFieldTest : public testing::NoDBAppTest {};

TEST_F(DateFieldTest, Values) {
  const DateTime jan = DateTime::parse("2024-01-01 00:00:00.000Z");
  const DateTime dec = DateTime::parse("2024-12-31 00:00:00.000Z");
  struct Case {
    DateTime min, max;
    bool required;
    Any input;
    std::string code;
  };
  // Empty braces mean no bound. "garbage" fails as missing, not as malformed, because it was
  // turned into the zero date. The value one millisecond before January falls below the minimum,
  // while the exact minimum passes. An empty optional value passes despite both bounds.
  const Case cases[] = {
      {{}, {}, false, Any(""), ""},
      {{}, {}, true, Any(""), "validation_required"},
      {{}, {}, true, Any("garbage"), "validation_required"},
      {jan, dec, false, Any("2024-06-01 10:00:00.000Z"), ""},
      {jan, dec, false, Any("2023-12-31 23:59:59.999Z"), "validation_min_greater_equal_than_required"},
      {jan, dec, false, Any("2025-01-01"), "validation_max_less_equal_than_required"},
      {jan, {}, false, Any("2024-01-01 00:00:00.000Z"), ""},
      {jan, dec, false, Any(""), ""},
  };
  for (const auto& cs : cases) {
    auto f = newField<DateField>("when");
    f->Min = cs.min;
    f->Max = cs.max;
    f->Required = cs.required;
    auto r = NewRecord(makeCollection({f}));
    r->Set("when", cs.input);
    EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).code, cs.code) << cs.input.asString();
  }
  auto f = newField<DateField>("when");
  f->Min = jan;
  auto r = NewRecord(makeCollection({f}));
  r->Set("when", Any("2023-01-01"));
  EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).text, "must be no less than 2024-01-01 00:00:00.000Z");
  // The record holds a DateTime object, not the text that was set.
  ASSERT_TRUE(types::objectValue<DateTime>(r->GetRaw("when")));
  EXPECT_EQ(r->GetDateTime("when"), DateTime::parse("2023-01-01"));
  // SetRaw leaves the text unconverted, so even a readable date is refused for its type.
  r->SetRaw("when", Any("2023-01-01"));
  EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).code, "validation_unsupported_value_type");
}

TEST_F(DateFieldTest, Settings) {
  auto f = newField<DateField>("when");
  f->Id = "d1";
  f->Min = DateTime::parse("2024-02-01");
  f->Max = DateTime::parse("2024-01-01");
  EXPECT_EQ(testing::settingsCodes(f->ValidateSettings(ctx, *app, *makeCollection({f}))),
            (std::map<std::string, std::string>{{"max", "validation_date_out_of_range"}}));
  // Min and Max may be the same instant.
  f->Max = DateTime::parse("2024-02-01");
  EXPECT_TRUE(f->ValidateSettings(ctx, *app, *makeCollection({f})));

  DateField loaded;
  // An empty bound loads as zero and is written back as "", so unset bounds survive a round trip.
  ASSERT_TRUE(loaded.LoadSettings(Any::Map{{"min", Any("2024-02-01 00:00:00.000Z")}, {"max", Any("")}}));
  EXPECT_EQ(loaded.Min, f->Min);
  EXPECT_TRUE(loaded.Max.IsZero());
  EXPECT_EQ(loaded.SettingsMap().at("min"), Any("2024-02-01 00:00:00.000Z"));
  EXPECT_EQ(loaded.SettingsMap().at("max"), Any(""));
}

}  // namespace
}  // namespace qs::core
