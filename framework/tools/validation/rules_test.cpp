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

// The code of a failed check, "" when it passed, the message otherwise when
// it is not a rule error.
std::string codeOf(const std::optional<Error>& err) {
  if (!err) return "";
  const RuleError* rule = asRuleError(*err);
  return rule ? rule->code() : "!" + err->message();
}

TEST(RulesTest, ParametrisedRules) {
  const struct {
    const char* name;
    std::optional<Error> result;
    std::string code;
    std::string message;
  } cases[] = {
      {"min: blank passes", minValue(Any(0), 1), "", ""},
      {"min: equal passes", minValue(Any(1), 1), "", ""},
      {"min: below", minValue(Any(-1), 1), "validation_min_greater_equal_than_required", "must be no less than 1"},
      {"min: double below", minValue(Any(-0.5), 0), "validation_min_greater_equal_than_required",
       "must be no less than 0"},
      {"min: text", minValue(Any("x"), 0), "validation_unsupported_value_type", "Invalid or unsupported value type."},
      {"max: blank passes", maxValue(Any(0), -1), "", ""},
      {"max: equal passes", maxValue(Any(10), 10), "", ""},
      {"max: above", maxValue(Any(11), 10), "validation_max_less_equal_than_required", "must be no greater than 10"},
      {"max: double above", maxValue(Any(10.5), 10), "validation_max_less_equal_than_required",
       "must be no greater than 10"},
      {"max: text", maxValue(Any("x"), 0), "validation_unsupported_value_type", "Invalid or unsupported value type."},
      {"length: empty passes", length(Any(""), 7, 7), "", ""},
      {"length: exact", length(Any("#10559"), 7, 7), "validation_length_invalid", "the length must be exactly 7"},
      {"length: range", length(Any(std::string(256, 'a')), 1, 255), "validation_length_out_of_range",
       "the length must be between 1 and 255"},
      {"length: bytes, not characters", length(Any("\u00e9\u00e9"), 1, 3), "validation_length_out_of_range",
       "the length must be between 1 and 3"},
      {"length: too long", length(Any("abc"), 0, 2), "validation_length_too_long", "the length must be no more than 2"},
      {"length: too short", length(Any("a"), 2, 0), "validation_length_too_short", "the length must be no less than 2"},
      {"length: in range", length(Any("abc"), 1, 3), "", ""},
      {"in: empty passes", inStrings(Any(""), {"LOGIN"}), "", ""},
      {"in: exact", inStrings(Any("PLAIN"), {"LOGIN", "PLAIN"}), "", ""},
      {"in: case counts", inStrings(Any("plain"), {"LOGIN", "PLAIN"}), "validation_in_invalid", "must be a valid value"},
      {"match: passes", match(Any("a1"), "^\\w+$"), "", ""},
      {"match: fails", match(Any("a-1"), "^\\w+$"), "validation_match_invalid", "must be in a valid format"},
      {"match: unanchored", match(Any("x a1 y"), "a1"), "", ""},
      {"match: empty passes", match(Any(""), "^x$"), "", ""},
      {"color: short form", isHexColor(Any("#abc")), "", ""},
      {"color: no hash", isHexColor(Any("1055c9")), "", ""},
      {"color: bad digit", isHexColor(Any("#1055cg")), "validation_is_hex_color",
       "must be a valid hexadecimal color code"},
      {"color: four digits", isHexColor(Any("#abcd")), "validation_is_hex_color",
       "must be a valid hexadecimal color code"},
      {"host: name", isHost(Any("smtp.example.com")), "", ""},
      {"host: ip", isHost(Any("127.0.0.1")), "", ""},
      {"host: bad", isHost(Any("exa mple")), "validation_is_host", "must be a valid IP address or DNS name"},
      {"email: bad", isEmail(Any("support")), "validation_is_email", "must be a valid email address"},
      {"email: longer than 254 bytes", isEmail(Any(std::string(243, 'a') + "@example.com")), "validation_is_email",
       "must be a valid email address"},
      {"ip: not text", ipOrSubnet(Any(1)), "validation_unsupported_value_type", "Invalid or unsupported value type."},
      {"ip: bad", ipOrSubnet(Any("1.2.3")), "validation_invlaid_ip_or_subnet", "invalid IP or CIDR subnet"},
      {"ip: empty passes", ipOrSubnet(Any("")), "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codeOf(c.result), c.code) << c.name;
    if (c.result) {
      EXPECT_EQ(c.result->message(), c.message) << c.name;
    }
  }
}

TEST(RulesTest, EmailHostAndAddressForms) {
  const struct {
    bool (*check)(std::string_view);
    std::string text;
    bool valid;
  } cases[] = {
      {isValidEmail, "support@example.com", true},
      {isValidEmail, "first.last+tag@sub.example.co", true},
      {isValidEmail, "\"quoted name\"@example.com", true},
      {isValidEmail, "j\u00f6rg@b\u00fccher.de", true},
      {isValidEmail, "a@example.com.", true},
      {isValidEmail, "a@localhost", false},
      {isValidEmail, "a@example.123", false},
      {isValidEmail, "a..b@example.com", false},
      {isValidEmail, ".a@example.com", false},
      {isValidEmail, "a@-example.com", false},
      {isValidEmail, "a b@example.com", false},
      {isValidEmail, "@example.com", false},
      // 254 bytes is the longest address a mail path carries.
      {isValidEmail, std::string(64, 'a') + "@" + std::string(185, 'b') + ".com", true},
      {isValidEmail, std::string(64, 'a') + "@" + std::string(186, 'b') + ".com", false},
      {isValidEmail, std::string(100000, 'a') + "@example.com", false},
      {isValidHost, "localhost", true},
      {isValidHost, "my_host.example.com", true},
      {isValidHost, "example.com.", true},
      {isValidHost, "::1", true},
      {isValidHost, "-bad.example.com", false},
      {isValidHost, "a.." , false},
      {isValidHost, std::string(64, 'a'), false},
      {isValidHost, "", false},
      {isValidIPOrSubnet, "10.0.0.1", true},
      {isValidIPOrSubnet, "10.0.0.0/8", true},
      {isValidIPOrSubnet, "0.0.0.0/0", true},
      {isValidIPOrSubnet, "2001:db8::1", true},
      {isValidIPOrSubnet, "2001:db8::/32", true},
      {isValidIPOrSubnet, "::ffff:10.0.0.1", true},
      {isValidIPOrSubnet, "fe80::1%eth0", true},
      {isValidIPOrSubnet, "fe80::1%", false},
      {isValidIPOrSubnet, "fe80::1%eth0/64", false},
      {isValidIPOrSubnet, "10.0.0.0/33", false},
      {isValidIPOrSubnet, "10.0.0.0/08", false},
      {isValidIPOrSubnet, "10.0.0.0/", false},
      {isValidIPOrSubnet, "10.0.0.0/+8", false},
      {isValidIPOrSubnet, "2001:db8::/129", false},
      {isValidIPOrSubnet, "010.0.0.1", false},
      {isValidIPOrSubnet, "10.0.0.1:80", false},
      {isValidIPOrSubnet, "[::1]", false},
      {isValidIPOrSubnet, "example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace qs::validation
