#include "framework/core/field_rules.h"

#include <gtest/gtest.h>

#include "framework/core/field_bool.h"
#include "framework/core/field_test_support.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {
namespace {

using testing::outcome;

TEST(FieldRulesTest, Name) {
  struct Case {
    Any name;
    std::string code;
  };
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

  EXPECT_EQ(outcome(DefaultFieldHelpValidationRule(Any(""))).code, "");
  EXPECT_EQ(outcome(DefaultFieldHelpValidationRule(Any(std::string(300, 'h')))).code, "");
  EXPECT_EQ(outcome(DefaultFieldHelpValidationRule(Any(std::string(301, 'h')))).code, "validation_length_out_of_range");
}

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
  for (const char* ok : {"example.com", "a.b.co", "xn--80ak6aa92e.com", "sub-1.example.org"}) {
    EXPECT_TRUE(isDomainName(ok, true)) << ok;
  }
  for (const char* bad : {"localhost", "example.123", "-a.com", "a..com", "example.com."}) {
    EXPECT_FALSE(isDomainName(bad, true)) << bad;
  }
  EXPECT_FALSE(isDomainName("example.xn--p1ai", false)) << "the url field's final label is letters only";
  EXPECT_FALSE(isDomainName(std::string(250, 'a') + ".com", true));
}

}  // namespace
}  // namespace qs::core
