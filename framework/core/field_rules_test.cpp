/*
 * Pins down the error codes of the shared field rules, and how the scalar field types treat a
 * submitted list or map. Most checks pass a value to a rule and compare the code that outcome
 * extracts, where an empty code means the value passed. The settings test compares the whole map
 * of keys and codes, so an extra error fails it as much as a missing one.
 */
#include "framework/core/field_rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/core/field_bool.h"
#include "framework/core/field_date.h"
#include "framework/core/field_editor.h"
#include "framework/core/field_email.h"
#include "framework/core/field_number.h"
#include "framework/core/field_password.h"
#include "framework/core/field_text.h"
#include "framework/core/field_url.h"
#include "framework/core/field_test_support.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {
namespace {

using testing::outcome;

// A list or a map has no scalar form: the scalar fields keep it, so that
// their validation refuses it, instead of storing their zero value.
TEST(FieldRulesTest, ValuesWithoutAScalarFormAreRefusedNotZeroed) {
  auto app = BaseApp::New({});  // not bootstrapped: these checks read nothing
  const Context ctx;
  const std::vector<FieldPtr> fields{testing::newField<TextField>("value"), testing::newField<EmailField>("value"),
                                     testing::newField<URLField>("value"), testing::newField<EditorField>("value"),
                                     testing::newField<NumberField>("value"), testing::newField<BoolField>("value"),
                                     testing::newField<DateField>("value"), testing::newField<PasswordField>("value")};
  // A list of one, a list of several and a map: even the single-item list, which could be
  // unwrapped, must be kept as a list.
  const std::vector<Any> inputs{Any(Any::List{Any("admin")}), Any(Any::List{Any("1"), Any("2")}),
                                Any(Any::Map{{"k", Any("v")}})};
  for (const auto& f : fields) {
    SCOPED_TRACE(std::string(f->Type()));
    for (const auto& input : inputs) {
      for (const char* key : {"value", "value+"}) {
        // A new record for each key, so that the "value+" pass does not start from the value
        // stored by the "value" pass.
        auto record = NewRecord(testing::makeCollection({f}));
        if (!record->SetIfFieldExists(key, input)) continue;  // a modifier the field has not
        // Both halves matter: the record must hold the input unchanged, and validation must then
        // refuse it. A field that turned the list into its zero value would fail the first check.
        EXPECT_EQ(record->GetRaw("value"), input) << key;
        EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *record)).code, "validation_unsupported_value_type") << key;
      }
    }
  }
}

TEST(FieldRulesTest, Name) {
  struct Case {
    Any name;
    std::string code;
  };
  // The cases sit on the edges of the rules: 100 bytes pass and 101 fail, and "author_via" passes
  // for want of a closing underscore. The accented name fails because \w matches ASCII only, so
  // the two bytes of the last letter do not fit the pattern.
  const Case cases[] = {
      {Any("title"), ""},
      {Any("Expand"), ""},
      {Any("author_via"), ""},
      {Any("_private1"), ""},
      {Any(std::string(100, 'a')), ""},
      {Any(""), "validation_required"},
      {Any(std::string(101, 'a')), "validation_length_out_of_range"},
      {Any("my-field"), "validation_match_invalid"},
      {Any("caf\xc3\xa9"), "validation_match_invalid"},
      {Any("expand"), "validation_not_in_invalid"},
      {Any("collectionId"), "validation_not_in_invalid"},
      {Any("collectionName"), "validation_not_in_invalid"},
      {Any("_rowid_"), "validation_not_in_invalid"},
      {Any("null"), "validation_not_in_invalid"},
      {Any("author_Via_post"), "validation_found_via"},
      {Any(5), "validation_unsupported_value_type"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(DefaultFieldNameValidationRule(c.name)).code, c.code) << textfmt::formatValue(c.name);
  }
  // The length error carries its bounds as parameters, so a message can name them.
  const auto tooLong = outcome(DefaultFieldNameValidationRule(Any(std::string(101, 'a'))));
  EXPECT_EQ(tooLong.params.at("min"), Any(1));
  EXPECT_EQ(tooLong.params.at("max"), Any(100));
  EXPECT_EQ(outcome(DefaultFieldNameValidationRule(Any("a_via_b"))).text, "The value cannot contain \"_via_\".");
}

TEST(FieldRulesTest, IdAndHelp) {
  EXPECT_EQ(outcome(DefaultFieldIdValidationRule(Any("text123"))).code, "");
  EXPECT_EQ(outcome(DefaultFieldIdValidationRule(Any(""))).code, "validation_required");
  EXPECT_EQ(outcome(DefaultFieldIdValidationRule(Any(std::string(101, 'x')))).code, "validation_length_out_of_range");
  EXPECT_EQ(outcome(DefaultFieldIdValidationRule(Any(123.0))).code, "validation_unsupported_value_type");

  // Unlike the id, a blank help text is accepted. The next two lines test both sides of the 300
  // byte limit.
  EXPECT_EQ(outcome(DefaultFieldHelpValidationRule(Any(""))).code, "");
  EXPECT_EQ(outcome(DefaultFieldHelpValidationRule(Any(std::string(300, 'h')))).code, "");
  EXPECT_EQ(outcome(DefaultFieldHelpValidationRule(Any(std::string(301, 'h')))).code, "validation_length_out_of_range");
}

// One call must report all three settings: a failure under one key does not stop the checks of the
// others. The id is left empty on purpose to get the required error.
TEST(FieldRulesTest, CommonSettingsAreFiledByKey) {
  BoolField f;
  f.Name = "expand";
  f.Help = std::string(301, 'h');
  SettingsErrors errs;
  errs.checkCommon(f, &f.Help);
  EXPECT_EQ(testing::settingsCodes(errs.result()),
            (std::map<std::string, std::string>{{"help", "validation_length_out_of_range"},
                                                {"id", "validation_required"},
                                                {"name", "validation_not_in_invalid"}}));
}

TEST(FieldRulesTest, DomainNames) {
  // The "xn--" label here is not the last one, so it needs no special case: letters, digits and
  // inner hyphens are allowed in the earlier labels.
  for (const char* ok : {"example.com", "a.b.co", "xn--80ak6aa92e.com", "sub-1.example.org"}) {
    EXPECT_TRUE(isDomainName(ok, true)) << ok;
  }
  // In order: no dot, a last label of digits, a leading hyphen, an empty label and a trailing dot.
  for (const char* bad : {"localhost", "example.123", "-a.com", "a..com", "example.com."}) {
    EXPECT_FALSE(isDomainName(bad, true)) << bad;
  }
  EXPECT_FALSE(isDomainName("example.xn--p1ai", false)) << "the url field's final label is letters only";
  // The whole text has 254 bytes, which is within the 255 limit, so it is the 63 byte limit on a
  // label that refuses it.
  EXPECT_FALSE(isDomainName(std::string(250, 'a') + ".com", true));
}

}  // namespace
}  // namespace qs::core
