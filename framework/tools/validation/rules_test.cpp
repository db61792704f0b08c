#include "framework/tools/validation/rules.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/tools/validation/validation.h"

namespace qs::validation {
namespace {

class PlainObject final : public AnyObject {
 public:
  explicit PlainObject(Any plain) : plain_(std::move(plain)) {}
  std::string_view typeName() const override { return "plain"; }
  Any toAny() const override { return plain_; }
  std::string toString() const override { return "plain"; }

 private:
  Any plain_;
};

Any object(Any plain) { return Any(Any::Object(std::make_shared<PlainObject>(std::move(plain)))); }

TEST(RulesTest, RequiredRejectsBlankValues) {
  const struct {
    const char* name;
    Any value;
    bool blank;
  } cases[] = {
      {"null", Any(), true},
      {"empty text", Any(""), true},
      {"zero", Any(0), true},
      {"zero double", Any(0.0), true},
      {"false", Any(false), true},
      {"empty list", Any(Any::List{}), true},
      {"empty map", Any(Any::Map{}), true},
      {"typed blank", object(Any("")), true},
      {"blank text is given", Any(" "), false},
      {"one", Any(1), false},
      {"negative double", Any(-0.5), false},
      {"true", Any(true), false},
      {"list", Any(Any::List{Any()}), false},
      {"typed value", object(Any("x")), false},
  };
  for (const auto& c : cases) {
    auto err = required(c.value);
    ASSERT_EQ(err.has_value(), c.blank) << c.name;
    if (!err) continue;
    EXPECT_EQ(err->message(), "cannot be blank");
    const RuleError* rule = asRuleError(*err);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->code(), "validation_required");
  }
}

TEST(RulesTest, IsValidURL) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"https://example.com", true},
      {"http://localhost:8090/_/", true},
      {"ftp://x.y", true},
      {"HTTPS://Example.COM/Path?q=1#frag", true},
      {"wss://socket.example.com:443/live", true},
      {"http://127.0.0.1:8090", true},
      {"http://[::1]:8080/x", true},
      {"https://user:secret@example.com/", true},
      {"https://example.com/search?q=a|b&list[]=1", true},
      {"https://例え.jp/パス", true},
      {"https://example.com.", true},
      {"https://my_host.example.com", true},
      {"example.com", true},
      {"example.com/path", true},
      {"localhost:8090", true},
      {"", false},
      {"not a url", false},
      {"http://", false},
      {"://x", false},
      {"http:///path", false},
      {"http://exa mple.com", false},
      {"http://example.com/a b", false},
      {"https://example.com\n", false},
      {"not", false},
      {".example.com", false},
      {"http://.example.com", false},
      {"http://example..com", false},
      {"http://-example.com", false},
      {"http://example-.com", false},
      {"http://999.1.1.1", false},
      {"http://123", false},
      {"http://example.com:0", false},
      {"http://example.com:65536", false},
      {"http://example.com:", false},
      {"http://example.com:80a", false},
      {"http://example.com/100%", false},
      {"http://a%20b.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:someone@example.com", false},
      {"gopher://example.com", false},
      {"example.com/redirect?to=http://other.com", true},
      {"http://" + std::string(250, 'a') + ".com", false},
      {"http://example.com/" + std::string(2100, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidURL(c.text), c.valid) << c.text;
}

TEST(RulesTest, IsURLRule) {
  EXPECT_FALSE(isURL(Any()));
  EXPECT_FALSE(isURL(Any("")));
  EXPECT_FALSE(isURL(Any("https://example.com")));
  EXPECT_FALSE(isURL(object(Any("https://example.com"))));

  auto err = isURL(Any("not a url"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "must be a valid URL");
  const RuleError* rule = asRuleError(*err);
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->code(), "validation_is_url");

  auto notText = isURL(Any(12));
  ASSERT_TRUE(notText);
  EXPECT_EQ(notText->message(), "must be either a string or byte slice");
  EXPECT_EQ(asRuleError(*notText), nullptr);
}

}  // namespace
}  // namespace qs::validation
