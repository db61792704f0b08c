#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "framework/tools/security/base64.h"
#include "framework/tools/security/ecdsa.h"
#include "framework/tools/security/ecdsa_test_keys.h"
#include "framework/tools/security/jwt.h"

namespace qs::security {
namespace {

using testing::kP256PrivateKeyPKCS8;
using testing::kP256PrivateKeySEC1;
using testing::kP256PublicKey;
using testing::kP384PrivateKeyPKCS8;
using testing::kRSAPrivateKeyPKCS8;

// The ES256 example of the JSON Web Signature standard: its public key (a
// P-256 point), signing input and signature, made by another signer.
constexpr std::string_view kExamplePublicKey = R"(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEf83OJ3D2xF1Bg8vub9tLe1gHMzV7
6e8Tus9uPHvRVEXH8UTNG72bfocs3+257rn0s2ldbqkLJK2KRiMohYjlrQ==
-----END PUBLIC KEY-----
)";
constexpr std::string_view kExampleInput =
    "eyJhbGciOiJFUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cn"
    "VlfQ";
constexpr std::string_view kExampleSignature =
    "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";

std::string es256Segment(const std::string& token, int index) {
  size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  return base64Decode(token.substr(start, token.find('.', start) - start), Base64::RawURL).value();
}

int64_t es256NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(ES256Test, VerifiesAnIndependentSignatureAsRawRAndS) {
  const std::string signature = base64Decode(kExampleSignature, Base64::RawURL).value();
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_EQ(VerifyES256(kExamplePublicKey, kExampleInput, signature), true);

  std::string flipped = signature;
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  std::string swapped = signature.substr(32) + signature.substr(0, 32);
  std::string tampered(kExampleInput);
  tampered.back() = 'R';
  EXPECT_EQ(VerifyES256(kExamplePublicKey, kExampleInput, flipped), false);
  EXPECT_EQ(VerifyES256(kExamplePublicKey, kExampleInput, swapped), false) << "r comes first";
  EXPECT_EQ(VerifyES256(kExamplePublicKey, tampered, signature), false);
  EXPECT_EQ(VerifyES256(kExamplePublicKey, kExampleInput, signature.substr(1)), false);
}

TEST(ES256Test, SignsWithEitherPrivateKeyForm) {
  for (std::string_view pem : {kP256PrivateKeyPKCS8, kP256PrivateKeySEC1}) {
    auto a = SignES256(pem, "payload");
    auto b = SignES256(pem, "payload");
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(a->size(), 64u);
    EXPECT_NE(*a, *b) << "signatures are randomised";
    EXPECT_EQ(VerifyES256(kP256PublicKey, "payload", *a), true);
    EXPECT_EQ(VerifyES256(kP256PublicKey, "payload", *b), true);
    EXPECT_EQ(VerifyES256(pem, "payload", *a), true) << "a private key verifies with its public half";
    EXPECT_EQ(VerifyES256(kP256PublicKey, "payloaf", *a), false);
    EXPECT_EQ(VerifyES256(kExamplePublicKey, "payload", *a), false);
  }
}

TEST(ES256Test, RefusesKeysItCannotUse) {
  const struct {
    const char* name;
    std::string pem;
    const Sentinel* want;
  } cases[] = {
      {"empty", "", &ErrKeyMustBePEMEncoded},
      {"no PEM block", "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg", &ErrKeyMustBePEMEncoded},
      {"unterminated block", "-----BEGIN PRIVATE KEY-----\nMIGHAgEA\n", &ErrKeyMustBePEMEncoded},
      {"garbage inside a block", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       &ErrNotECPrivateKey},
      {"public key where a private one is needed", std::string(kP256PublicKey), &ErrNotECPrivateKey},
      {"RSA key", std::string(kRSAPrivateKeyPKCS8), &ErrNotECPrivateKey},
      {"P-384 key", std::string(kP384PrivateKeyPKCS8), &ErrInvalidKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = SignES256(c.pem, "x");
    ASSERT_FALSE(sig);
    EXPECT_TRUE(is(sig.error(), *c.want)) << sig.error().message();
  }
  auto rsa = VerifyES256(kRSAPrivateKeyPKCS8, "x", std::string(64, 'a'));
  ASSERT_FALSE(rsa);
  EXPECT_TRUE(is(rsa.error(), ErrNotECPublicKey)) << rsa.error().message();
}

TEST(ES256Test, TokenKeepsTheCallersClaimsAndSortedHeader) {
  const std::string claims = R"({"iss":"TEAM","sub":"svc","aud":["https://id.example"],"exp":4102444800,"iat":1})";
  auto token = NewES256JWT(claims, "KEY1234567", kP256PrivateKeyPKCS8);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(es256Segment(*token, 0), R"({"alg":"ES256","kid":"KEY1234567","typ":"JWT"})");
  EXPECT_EQ(es256Segment(*token, 1), claims);
  EXPECT_EQ(token->find('='), std::string::npos);

  auto parsed = ParseES256JWT(*token, kP256PublicKey);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->at("iss"), Any("TEAM"));

  auto noKid = NewES256JWT(R"({"a":1})", "", kP256PrivateKeySEC1);
  ASSERT_TRUE(noKid);
  EXPECT_EQ(es256Segment(*noKid, 0), R"({"alg":"ES256","typ":"JWT"})");

  EXPECT_FALSE(NewES256JWT("[1]", "k", kP256PrivateKeyPKCS8));
  EXPECT_FALSE(NewES256JWT("{", "k", kP256PrivateKeyPKCS8));
  auto badKey = NewES256JWT("{}", "k", kRSAPrivateKeyPKCS8);
  ASSERT_FALSE(badKey);
  EXPECT_TRUE(is(badKey.error(), ErrNotECPrivateKey));
}

TEST(ES256Test, ParseRefusesWhatDoesNotVerify) {
  const std::string live = "{\"exp\":" + std::to_string(es256NowUnix() + 600) + "}";
  const std::string expired = "{\"exp\":" + std::to_string(es256NowUnix() - 10) + "}";
  const std::string good = NewES256JWT(live, "", kP256PrivateKeyPKCS8).value();
  std::string forged = good;
  forged.replace(forged.find('.') + 1, forged.rfind('.') - forged.find('.') - 1,
                 base64Encode(R"({"exp":4102444800})", Base64::RawURL));

  const struct {
    const char* name;
    std::string token;
    std::string key;
    const Sentinel* want;
  } cases[] = {
      {"another key", good, std::string(kExamplePublicKey), &ErrTokenSignatureInvalid},
      {"changed claims", forged, std::string(kP256PublicKey), &ErrTokenSignatureInvalid},
      {"expired", NewES256JWT(expired, "", kP256PrivateKeyPKCS8).value(), std::string(kP256PublicKey),
       &ErrTokenExpired},
      {"HS256 token", NewJWT({}, "secret", std::chrono::seconds(60)).value(), std::string(kP256PublicKey),
       &ErrTokenUnverifiable},
      {"two segments", "a.b", std::string(kP256PublicKey), &ErrTokenMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseES256JWT(c.token, c.key);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(is(parsed.error(), *c.want)) << parsed.error().message();
  }
}

}  // namespace
}  // namespace qs::security
