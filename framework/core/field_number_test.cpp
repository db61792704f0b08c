/*
 * Checks how numbers are converted, validated and modified, and how the field's settings are
 * checked and loaded. Records are mostly filled through Record::Set, so an expected result covers
 * the conversion as well as the rules that follow. The integer rule is tried both on record values
 * and through checkOnlyInt, which must give the same message for the same number.
 */
#include "framework/core/field_number.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "framework/core/field_test_support.h"

namespace qs::core {
namespace {

using testing::makeCollection;
using testing::newField;
using testing::outcome;

class NumberFieldTest : public testing::NoDBAppTest {};

TEST_F(NumberFieldTest, Values) {
  struct Case {
    const char* name;
    std::optional<double> min, max;
    bool onlyInt, required;
    Any input;
    std::string code;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Zero is the blank value: it passes a minimum of 5 when the field is optional and fails when it
  // is required. Text too large for a double becomes an infinity, so 1e400 is reported as badly
  // formatted, not as missing. Text too small, such as 1e-400, becomes 0 and therefore counts as
  // missing on a required field.
  const Case cases[] = {
      {"plain", {}, {}, false, false, Any("12.5"), ""},
      {"zero skips the range", 5.0, {}, true, false, Any(0), ""},
      {"below min", 5.0, {}, false, false, Any(3), "validation_min_number_constraint"},
      {"above max", {}, 10.0, false, false, Any(11), "validation_max_number_constraint"},
      {"required zero", {}, {}, false, true, Any(0), "validation_required"},
      {"decimal with onlyInt", {}, {}, true, false, Any(2.5), "validation_only_int_constraint"},
      {"whole with onlyInt", {}, {}, true, false, Any(-3), ""},
      {"beyond int64 with onlyInt", {}, {}, true, false, Any(1e19), "validation_only_int_constraint"},
      {"inf text", {}, {}, false, false, Any("inf"), "validation_not_a_number"},
      {"infinite", {}, {}, false, false, Any(inf), "validation_not_a_number"},
      {"text beyond a double", {}, {}, false, true, Any("1e400"), "validation_not_a_number"},
      {"negative text beyond a double", {}, {}, false, false, Any("-1e400"), "validation_not_a_number"},
      {"text below a double is 0", {}, {}, false, true, Any("1e-400"), "validation_required"},
      {"nan", {}, {}, false, false, Any("NaN"), "validation_not_a_number"},
  };
  for (const auto& cs : cases) {
    auto f = newField<NumberField>("n");
    f->Min = cs.min;
    f->Max = cs.max;
    f->OnlyInt = cs.onlyInt;
    f->Required = cs.required;
    auto r = NewRecord(makeCollection({f}));
    r->Set("n", cs.input);
    EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).code, cs.code) << cs.name;
  }
  auto f = newField<NumberField>("n");
  f->Min = 5;
  auto r = NewRecord(makeCollection({f}));
  r->Set("n", Any(3));
  const auto o = outcome(f->ValidateValue(ctx, *app, *r));
  EXPECT_EQ(o.text, "Must be greater or equal than 5");
  // The parameter keeps the bound as a double, while the message prints it without a fraction.
  EXPECT_EQ(o.params.at("min"), Any(5.0));
}

// A fraction and a whole number no 64-bit integer holds are told apart.
TEST_F(NumberFieldTest, IntegerRefusalsSayWhy) {
  const std::string fraction = "Decimal numbers are not allowed";
  const std::string range = "The number is out of the integer range";
  // The limits are not symmetric: the largest 64-bit integer is 2^63 - 1, so 2^63 is refused while
  // -2^63 is accepted. Doubles just below 2^63 are 1024 apart, which makes 9223372036854774784 the
  // last one that fits.
  const struct {
    double value;
    std::string text;  // "" when the number is accepted
  } cases[] = {
      {2.5, fraction},
      {-0.5, fraction},
      {1e19, range},
      {-1e19, range},
      {1e300, range},
      {9223372036854775808.0, range},   // 2^63
      {9223372036854774784.0, ""},      // the largest double below 2^63
      {-9223372036854775808.0, ""},     // -2^63
  };
  for (const auto& c : cases) {
    auto f = newField<NumberField>("n");
    f->OnlyInt = true;
    auto r = NewRecord(makeCollection({f}));
    r->Set("n", Any(c.value));
    const auto value = outcome(f->ValidateValue(ctx, *app, *r));
    EXPECT_EQ(value.text, c.text) << c.value;
    if (!c.text.empty()) {
      EXPECT_EQ(value.code, "validation_only_int_constraint") << c.value;
    }

    // The same number is now tried as a bound, where it must be refused with the same words.
    f->Min = c.value;
    const auto setting = outcome(f->checkOnlyInt(Any(*f->Min)));
    EXPECT_EQ(setting.text, c.text) << "min " << c.value;
  }
}

TEST_F(NumberFieldTest, Modifiers) {
  auto f = newField<NumberField>("n");
  auto r = NewRecord(makeCollection({f}));
  r->Set("n", Any("5"));
  EXPECT_EQ(r->GetRaw("n"), Any(5.0));
  r->Set("n+", Any(2));
  EXPECT_EQ(r->GetRaw("n"), Any(7.0));
  // Text works as an operand too: the stored 7 less "10" gives -3.
  r->Set("n-", Any("10"));
  EXPECT_EQ(r->GetRaw("n"), Any(-3.0));
  // FindSetter knows no such key, so the number stays at -3 and the input ends up in the custom
  // data under the whole key.
  r->Set("+n", Any(1));
  EXPECT_EQ(r->GetRaw("n"), Any(-3.0));
  EXPECT_EQ(r->CustomData().at("+n"), Any(1)) << "a leading + is no number setter";

  // The sum overflows to infinity. The setter stores it without complaint, and the error appears
  // only at validation.
  r->Set("n", Any(std::numeric_limits<double>::max()));
  r->Set("n+", Any(std::numeric_limits<double>::max()));
  EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).code, "validation_not_a_number");
}

TEST_F(NumberFieldTest, Settings) {
  struct Case {
    const char* name;
    std::optional<double> min, max;
    bool onlyInt;
    std::map<std::string, std::string> codes;
  };
  // Equal order of the bounds matters only for max: a max of 2 below a min of 3 is reported on
  // max, with the minimum's code. With onlyInt, a max of 2.5 below 3 breaks both rules, and the
  // integer rule is reported because it comes first.
  const Case cases[] = {
      {"none", {}, {}, false, {}},
      {"decimal min with onlyInt", 1.5, {}, true, {{"min", "validation_only_int_constraint"}}},
      {"whole bounds with onlyInt", 10.0, 20.0, true, {}},
      {"decimal min without onlyInt", 10.5, {}, false, {}},
      {"max below min", 3.0, 2.0, false, {{"max", "validation_min_number_constraint"}}},
      {"decimal max first", 3.0, 2.5, true, {{"max", "validation_only_int_constraint"}, {"min", ""}}},
  };
  for (const auto& cs : cases) {
    auto f = newField<NumberField>("n");
    f->Id = "n1";
    f->Min = cs.min;
    f->Max = cs.max;
    f->OnlyInt = cs.onlyInt;
    auto codes = testing::settingsCodes(f->ValidateSettings(ctx, *app, *makeCollection({f})));
    std::map<std::string, std::string> want;
    // An empty code states that the key must have no error, so it is left out of the expected map.
    // Comparing whole maps also catches errors on keys the case does not name.
    for (const auto& [k, v] : cs.codes) {
      if (!v.empty()) want[k] = v;
    }
    EXPECT_EQ(codes, want) << cs.name;
  }
  NumberField f;
  f.OnlyInt = true;
  // False means that no error was returned: null stands for an absent bound and passes.
  EXPECT_FALSE(f.checkOnlyInt(Any()));
  EXPECT_FALSE(f.checkOnlyInt(Any(2.0)));
  EXPECT_TRUE(f.checkOnlyInt(Any(2.5)));

  // A null bound loads as no bound and is written back as null, so its absence survives a round
  // trip.
  ASSERT_TRUE(f.LoadSettings(Any::Map{{"min", Any(1.0)}, {"max", Any()}}));
  EXPECT_EQ(f.Min, 1.0);
  EXPECT_FALSE(f.Max);
  EXPECT_EQ(f.SettingsMap().at("max"), Any());
}

}  // namespace
}  // namespace qs::core
