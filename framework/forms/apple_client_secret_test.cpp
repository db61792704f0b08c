#include "framework/forms/apple_client_secret.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "framework/tools/json/json.h"
#include "framework/tools/security/base64.h"
#include "framework/tools/security/ecdsa.h"
#include "framework/tools/security/ecdsa_test_keys.h"
#include "framework/tools/security/jwt.h"
#include "framework/tools/validation/validation.h"

namespace qs::forms {
namespace {

namespace keys = security::testing;

// The rule code of each key of the form's error map ({} when valid).
std::map<std::string, std::string> appleErrorCodes(const Status& st) {
  std::map<std::string, std::string> out;
  if (st) return out;
  const auto* errs = dynamic_cast<const validation::Errors*>(st.error().detail());
  if (!errs) return {{"<not the field map itself>", st.error().message()}};
  for (const auto& [key, err] : errs->items()) {
    const auto* rule = validation::asRuleError(err);
    out[key] = rule ? rule->code() : err.message();
  }
  return out;
}

AppleClientSecretCreate validAppleForm() {
  auto form = NewAppleClientSecretCreate(nullptr);
  form.ClientId = "com.example.signin";
  form.TeamId = "TEAM123456";
  form.KeyId = "KEY9876543";
  form.PrivateKey = std::string(keys::kP256PrivateKeyPKCS8);
  form.Duration = 3600;
  return form;
}

std::string appleTokenSegment(const std::string& token, int index) {
  size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  return security::base64Decode(token.substr(start, token.find('.', start) - start), security::Base64::RawURL)
      .value();
}

TEST(AppleClientSecretCreateTest, Validation) {
  using Edit = std::function<void(AppleClientSecretCreate&)>;
  const struct {
    const char* name;
    Edit edit;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"valid", [](auto&) {}, {}},
      {"everything empty",
       [](auto& f) { f = NewAppleClientSecretCreate(nullptr); },
       {{"clientId", "validation_required"},
        {"duration", "validation_required"},
        {"keyId", "validation_required"},
        {"privateKey", "validation_required"},
        {"teamId", "validation_required"}}},
      {"team id of 9", [](auto& f) { f.TeamId = "TEAM12345"; }, {{"teamId", "validation_length_invalid"}}},
      {"team id of 11", [](auto& f) { f.TeamId = "TEAM1234567"; }, {{"teamId", "validation_length_invalid"}}},
      {"key id of 9", [](auto& f) { f.KeyId = "KEY987654"; }, {{"keyId", "validation_length_invalid"}}},
      {"no PEM markers", [](auto& f) { f.PrivateKey = "MIGHAgEAMBMGByqGSM49"; },
       {{"privateKey", "validation_match_invalid"}}},
      {"an EC PRIVATE KEY block is not the PKCS #8 kind",
       [](auto& f) { f.PrivateKey = std::string(keys::kP256PrivateKeySEC1); },
       {{"privateKey", "validation_match_invalid"}}},
      {"four closing dashes on the begin marker suffice",
       [](auto& f) { f.PrivateKey = "-----BEGIN PRIVATE KEY----\nx\n-----END PRIVATE KEY-----"; }, {}},
      {"the end marker needs all five",
       [](auto& f) { f.PrivateKey = "-----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY----"; },
       {{"privateKey", "validation_match_invalid"}}},
      {"no end marker", [](auto& f) { f.PrivateKey = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMG\n"; },
       {{"privateKey", "validation_match_invalid"}}},
      {"duration 0 is blank, not below the minimum", [](auto& f) { f.Duration = 0; },
       {{"duration", "validation_required"}}},
      {"negative duration", [](auto& f) { f.Duration = -5; },
       {{"duration", "validation_min_greater_equal_than_required"}}},
      {"longest duration", [](auto& f) { f.Duration = 15777000; }, {}},
      {"one second too long", [](auto& f) { f.Duration = 15777001; },
       {{"duration", "validation_max_less_equal_than_required"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = validAppleForm();
    c.edit(form);
    EXPECT_EQ(appleErrorCodes(form.Validate()), c.want);
    auto submitted = form.Submit();
    if (c.want.empty()) continue;
    ASSERT_FALSE(submitted);
    EXPECT_EQ(appleErrorCodes(Status(std::unexpected(submitted.error()))), c.want)
        << "Submit returns the field errors unchanged";
  }
}

TEST(AppleClientSecretCreateTest, ValidationMessagesCarryTheirParameters) {
  auto form = validAppleForm();
  form.TeamId = "SHORT";
  form.Duration = 15777001;
  auto st = form.Validate();
  ASSERT_FALSE(st);
  const auto* errs = validation::asErrors(st.error());
  ASSERT_NE(errs, nullptr);
  EXPECT_EQ(errs->find("teamId")->message(), "the length must be exactly 10");
  EXPECT_EQ(errs->find("duration")->message(), "must be no greater than 15777000");
}

TEST(AppleClientSecretCreateTest, SecretVerifiesAndCarriesTheClaims) {
  auto form = validAppleForm();
  // Blanks and blank lines around the block are trimmed before parsing.
  form.PrivateKey = "\n\n  " + form.PrivateKey + "\n \n";
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto token = form.Submit();
  const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(token) << token.error().message();

  auto claims = security::ParseES256JWT(*token, keys::kP256PublicKey);
  ASSERT_TRUE(claims) << claims.error().message();
  const auto iat = static_cast<int64_t>(claims->at("iat").numberAsDouble());
  EXPECT_GE(iat, before.time_since_epoch().count());
  EXPECT_LE(iat, after.time_since_epoch().count());

  EXPECT_EQ(appleTokenSegment(*token, 0), R"({"alg":"ES256","kid":"KEY9876543","typ":"JWT"})");
  EXPECT_EQ(appleTokenSegment(*token, 1),
            R"({"iss":"TEAM123456","sub":"com.example.signin","aud":["https://appleid.apple.com"],"exp":)" +
                std::to_string(iat + 3600) + ",\"iat\":" + std::to_string(iat) + "}")
      << "claims in their fixed order, no nbf or jti";
}

TEST(AppleClientSecretCreateTest, SameInputSameClaimsDifferentSignatures) {
  auto form = validAppleForm();
  std::string a, b;
  // Retried when the second boundary falls between the two.
  for (int attempt = 0; attempt < 5; ++attempt) {
    a = form.Submit().value();
    b = form.Submit().value();
    if (appleTokenSegment(a, 1) == appleTokenSegment(b, 1)) break;
  }
  EXPECT_EQ(appleTokenSegment(a, 1), appleTokenSegment(b, 1));
  EXPECT_NE(a.substr(a.rfind('.')), b.substr(b.rfind('.')));
}

TEST(AppleClientSecretCreateTest, KeyThatIsNoECKeyPassesValidationButNotSubmit) {
  auto form = validAppleForm();
  form.PrivateKey = std::string(keys::kRSAPrivateKeyPKCS8);
  EXPECT_TRUE(form.Validate());
  auto token = form.Submit();
  ASSERT_FALSE(token);
  EXPECT_TRUE(is(token.error(), security::ErrNotECPrivateKey)) << token.error().message();
  EXPECT_EQ(validation::asErrors(token.error()), nullptr);

  form.PrivateKey = std::string(keys::kP384PrivateKeyPKCS8);
  token = form.Submit();
  ASSERT_FALSE(token);
  EXPECT_TRUE(is(token.error(), security::ErrInvalidKey)) << token.error().message();
}

}  // namespace
}  // namespace qs::forms
