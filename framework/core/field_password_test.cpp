/*
 * Checks the password field from setting a value to forgetting it: hashing, validation, the driver
 * value, the clearing of the plain text and the settings rules. The value tests put passwords into
 * a record with Set, which runs the hashing setter, or with SetRaw, which goes round it, and then
 * call the field's methods directly. No test here writes to a database; the save is played by
 * calling Intercept with the action name.
 */
#include "framework/core/field_password.h"

#include <gtest/gtest.h>

#include "framework/core/field_test_support.h"

namespace qs::core {
namespace {

using testing::makeCollection;
using testing::newField;
using testing::outcome;

class PasswordFieldTest : public testing::NoDBAppTest {
 protected:
  std::shared_ptr<PasswordField> field(int64_t min = 0, int64_t max = 0, std::string pattern = "") {
    auto f = newField<PasswordField>("password");
    f->Min = min;
    f->Max = max;
    f->Pattern = std::move(pattern);
    // The lowest cost bcrypt takes, which keeps the many hashes of these tests quick. It shows up
    // as "$04$" in the hash text.
    f->Cost = 4;
    return f;
  }
};

TEST_F(PasswordFieldTest, Values) {
  std::string wide;
  // One character of three bytes, 40 times: 120 bytes, so it is over bcrypt's 72 bytes while its
  // 40 characters are under the limit of 71.
  for (int i = 0; i < 40; ++i) wide += "\xe2\x82\xac";
  struct Case {
    const char* name;
    int64_t min, max;
    std::string pattern;
    bool required;
    std::string password;
    std::string code;
    std::string text;
  };
  // The code "<other>" goes with the inputs that bcrypt itself refuses. With 72 letters hashing
  // works and the character limit answers; with 73 the hashing error comes first. The pattern "("
  // reaches validation because the settings are not checked here.
  const Case cases[] = {
      {"short", 8, 0, "", false, "abc", "validation_min_text_constraint", "Must be at least 8 character(s)"},
      {"71 with max 0", 0, 0, "", false, std::string(71, 'a'), "", ""},
      {"72 with max 0", 0, 0, "", false, std::string(72, 'a'), "validation_max_text_constraint",
       "Must be less than 71 character(s)"},
      {"73 cannot hash", 0, 0, "", false, std::string(73, 'a'), "<other>", "bcrypt: password length exceeds 72 bytes"},
      {"wide cannot hash", 0, 0, "", false, wide, "<other>", "bcrypt: password length exceeds 72 bytes"},
      {"pattern", 0, 0, "^[0-9]+$", false, "abc", "validation_invalid_format", "Invalid value format"},
      {"pattern ok", 0, 0, "^[0-9]+$", false, "123", "", ""},
      {"bad pattern matches nothing", 0, 0, "(", false, "123", "validation_invalid_format", "Invalid value format"},
      {"required empty", 0, 0, "", true, "", "validation_required", "cannot be blank"},
      {"not required empty", 0, 0, "", false, "", "", ""},
      {"counts characters", 3, 5, "", false, "\xc3\xa9\xc3\xa9\xc3\xa9", "", ""},
  };
  for (const auto& cs : cases) {
    auto f = field(cs.min, cs.max, cs.pattern);
    f->Required = cs.required;
    auto r = NewRecord(makeCollection({f}));
    // Set hashes at once, so a failure is already in the value when ValidateValue looks at it.
    r->Set("password", Any(cs.password));
    const auto o = outcome(f->ValidateValue(ctx, *app, *r));
    EXPECT_EQ(o.code, cs.code) << cs.name;
    EXPECT_EQ(o.text, cs.text) << cs.name;
    EXPECT_TRUE(o.params.empty()) << cs.name;
  }
}

TEST_F(PasswordFieldTest, SetHashReadAndForget) {
  auto f = field(8);
  auto c = makeCollection({f});
  auto r = NewRecord(c);
  r->Set("password", Any("secret123"));
  EXPECT_EQ(r->Get("password"), Any("secret123"));
  const std::string hash = r->Get("password:hash").asString();
  EXPECT_TRUE(hash.starts_with("$2a$04$")) << hash;
  // What goes to the column is the very hash the getter shows, not a second one with another salt.
  EXPECT_EQ(*f->DriverValue(*r), Any(hash));
  EXPECT_TRUE(r->ValidatePassword("secret123"));
  EXPECT_FALSE(r->ValidatePassword("other"));

  // What someone read before the save sees the plain password go too.
  auto shared = passwordValueFromAny(r->GetRaw("password"));
  ASSERT_TRUE(shared);
  bool ran = false;
  ASSERT_TRUE(f->Intercept(ctx, *app, *r, "afterCreate", [&]() -> Status {
    ran = true;
    return ok();
  }));
  // The interceptor must pass control on, not only clear the password.
  EXPECT_TRUE(ran);
  EXPECT_EQ(r->Get("password"), Any(""));
  EXPECT_EQ(shared->Plain, "");
  EXPECT_EQ(r->Get("password:hash"), Any(hash));
  // "secret123" is gone from memory, so the Min of 8 has nothing to count, and the hash alone is
  // enough.
  EXPECT_TRUE(f->ValidateValue(ctx, *app, *r)) << "a saved password is not checked against min again";

  // Other actions leave the plain password alone.
  r->Set("password", Any("another1"));
  ASSERT_TRUE(f->Intercept(ctx, *app, *r, "validate", [] { return ok(); }));
  EXPECT_EQ(r->Get("password"), Any("another1"));

  // A loaded value holds only the hash.
  auto loaded = f->PrepareValue(*r, Any(hash));
  ASSERT_TRUE(loaded);
  auto pv = passwordValueFromAny(*loaded);
  ASSERT_TRUE(pv);
  EXPECT_EQ(pv->Hash, hash);
  EXPECT_TRUE(pv->Plain.empty());
  EXPECT_TRUE(pv->Validate("secret123"));

  // The empty text removes the password.
  r->Set("password", Any(""));
  EXPECT_EQ(*f->DriverValue(*r), Any(""));
  // The field is changed after the record was filled; the call below goes to this same object and
  // so sees it.
  f->Required = true;
  EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).code, "validation_required");
}

TEST_F(PasswordFieldTest, LoadedRequiredPasswordPasses) {
  auto f = field(8);
  f->Required = true;
  auto r = NewRecord(makeCollection({f}));
  auto hash = f->PrepareValue(*r, Any("$2a$04$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  // SetRaw stores the prepared value as it is; Set would hash its text as a new password.
  r->SetRaw("password", *hash);
  EXPECT_TRUE(f->ValidateValue(ctx, *app, *r));

  PasswordFieldValue empty;
  // Without a hash even the empty candidate is refused, so a record with no password cannot be
  // matched by a blank one.
  EXPECT_FALSE(empty.Validate(""));
  EXPECT_FALSE(empty.Validate("x"));

  // A hash text held raw is read, but is not a value the field accepts.
  r->SetRaw("password", Any("$2a$04$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  EXPECT_EQ(r->Get("password:hash"), Any("$2a$04$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).code, "validation_unsupported_value_type");
  // Text that does not begin with "$2" is not read as a hash, so nothing of it reaches the column.
  r->SetRaw("password", Any("plain"));
  EXPECT_EQ(*f->DriverValue(*r), Any(""));
}

TEST_F(PasswordFieldTest, HashingFailureFailsTheWrite) {
  auto f = field();
  auto r = NewRecord(makeCollection({f}));
  // 80 bytes are too many for bcrypt. Set has no result to return, so the error first shows in
  // DriverValue.
  r->Set("password", Any(std::string(80, 'x')));
  auto v = f->DriverValue(*r);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_FALSE(r->ValidatePassword(std::string(80, 'x')));
}

TEST_F(PasswordFieldTest, Settings) {
  struct Case {
    int64_t min, max, cost;
    std::string pattern;
    std::map<std::string, std::string> codes;
  };
  // Costs 3 and 32 lie just outside the accepted range and 31 is its upper end, while 0 passes as
  // not set. Min 72 is one above the largest length allowed.
  const Case cases[] = {
      {0, 0, 0, "", {}},
      {8, 71, 31, "^a", {}},
      {0, 0, 3, "", {{"cost", "validation_min_greater_equal_than_required"}}},
      {0, 0, 32, "", {{"cost", "validation_max_less_equal_than_required"}}},
      {8, 5, 0, "", {{"max", "validation_min_greater_equal_than_required"}}},
      {72, 0, 0, "", {{"min", "validation_max_less_equal_than_required"}}},
      {0, 0, 0, "(", {{"pattern", "validation_invalid_regex"}}},
  };
  for (const auto& cs : cases) {
    auto f = field(cs.min, cs.max, cs.pattern);
    f->Id = "p1";
    // Replaces the cost of 4 that the helper sets, so that each case tests its own.
    f->Cost = cs.cost;
    EXPECT_EQ(testing::settingsCodes(f->ValidateSettings(ctx, *app, *makeCollection({f}))), cs.codes)
        << cs.min << " " << cs.max << " " << cs.cost;
  }
}

}  // namespace
}  // namespace qs::core
