/*
 * Checks which addresses the email field accepts, how the domain lists narrow them, and how the
 * lists themselves are validated. Each value case sets both lists and the required flag on a new
 * field, then compares the error code, where an empty code means valid. The settings test changes
 * one field step by step.
 */
#include "framework/core/field_email.h"

#include <gtest/gtest.h>

#include "framework/core/field_test_support.h"

namespace qs::core {
namespace {

using testing::makeCollection;
using testing::newField;
using testing::outcome;

class EmailFieldTest : public testing::NoDBAppTest {};

TEST_F(EmailFieldTest, Values) {
  struct Case {
    std::vector<std::string> only, except;
    bool required;
    Any input;
    std::string code;
  };
  // The length cases sit on the edge: 242 letters plus the 12 characters of "@example.com" make
  // 254 and pass, 255 do not. The 100000-letter case makes sure that very long input ends in a
  // normal error. A domain that differs only in case is not a match, and an empty optional value
  // passes even with a domain list.
  const Case cases[] = {
      {{}, {}, false, Any(""), ""},
      {{}, {}, true, Any(""), "validation_required"},
      {{}, {}, false, Any("a@example.com"), ""},
      {{}, {}, false, Any("\"quoted local\"@example.com"), ""},
      {{}, {}, false, Any("a.b+c@sub.example.co"), ""},
      {{}, {}, false, Any("not an email"), "validation_is_email"},
      {{}, {}, false, Any("a@localhost"), "validation_is_email"},
      {{}, {}, false, Any("a@example.123"), "validation_is_email"},
      {{}, {}, false, Any("a..b@example.com"), "validation_is_email"},
      {{}, {}, false, Any(std::string(242, 'a') + "@example.com"), ""},
      {{}, {}, false, Any(std::string(243, 'a') + "@example.com"), "validation_is_email"},
      {{}, {}, true, Any(std::string(100000, 'a') + "@example.com"), "validation_is_email"},
      {{"example.com"}, {}, false, Any("a@example.com"), ""},
      {{"example.com"}, {}, false, Any("a@Example.com"), "validation_email_domain_not_allowed"},
      {{"example.com"}, {}, false, Any("a@other.com"), "validation_email_domain_not_allowed"},
      {{}, {"spam.com"}, false, Any("a@spam.com"), "validation_email_domain_not_allowed"},
      {{}, {"spam.com"}, false, Any("a@ok.com"), ""},
      {{"example.com"}, {}, false, Any(""), ""},
  };
  for (const auto& cs : cases) {
    auto f = newField<EmailField>("email");
    f->OnlyDomains = cs.only;
    f->ExceptDomains = cs.except;
    f->Required = cs.required;
    auto r = NewRecord(makeCollection({f}));
    r->Set("email", cs.input);
    // The message is cut to 80 characters because one input is over 100000 long.
    EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).code, cs.code) << cs.input.asString().substr(0, 80);
  }
  auto f = newField<EmailField>("email");
  auto r = NewRecord(makeCollection({f}));
  // Set turns the number into the text "12"; SetRaw below keeps it a number, which validation
  // refuses by type.
  r->Set("email", Any(12));
  EXPECT_EQ(r->GetRaw("email"), Any("12"));
  r->SetRaw("email", Any(12));
  EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).code, "validation_unsupported_value_type");
  // A new record already holds an empty string, which is valid for an optional field.
  EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *NewRecord(makeCollection({f})))).code, "");
}

TEST_F(EmailFieldTest, Settings) {
  auto f = newField<EmailField>("email");
  f->Id = "e1";
  f->OnlyDomains = {"example.com"};
  f->ExceptDomains = {"other.com"};
  // Both lists are filled, so each is told to be empty.
  EXPECT_EQ(testing::settingsCodes(f->ValidateSettings(ctx, *app, *makeCollection({f}))),
            (std::map<std::string, std::string>{{"exceptDomains", "validation_empty"},
                                                {"onlyDomains", "validation_empty"}}));
  f->OnlyDomains = {"good.com", "bad_domain", "xn--80ak6aa92e.com"};
  f->ExceptDomains.clear();
  // The index in the key names the faulty entry: "bad_domain" is at 1, and the punycode domain
  // after it passes.
  EXPECT_EQ(testing::settingsCodes(f->ValidateSettings(ctx, *app, *makeCollection({f}))),
            (std::map<std::string, std::string>{{"onlyDomains.1", "validation_is_domain"}}));
}

}  // namespace
}  // namespace qs::core
