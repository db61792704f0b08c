#include "framework/tools/security/jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <limits>

#include <gtest/gtest.h>

#include "framework/tools/json/json.h"
#include "framework/tools/security/base64.h"

namespace qs::security {
namespace {

using std::chrono::seconds;

constexpr std::string_view kKey = "a-signing-key-of-some-length";
constexpr std::string_view kHS256Header = R"({"alg":"HS256","typ":"JWT"})";

int64_t nowUnix() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A token written by hand, signed with HMAC over `md`.
std::string handMadeToken(std::string_view header, std::string_view claims, std::string_view key,
                          const EVP_MD* md = EVP_sha256()) {
  std::string input = base64Encode(header, Base64::RawURL) + "." + base64Encode(claims, Base64::RawURL);
  unsigned char sig[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), sig, &len);
  return input + "." + base64Encode(std::string_view(reinterpret_cast<const char*>(sig), len), Base64::RawURL);
}

std::string segment(const std::string& token, int index) {
  size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  return base64Decode(token.substr(start, token.find('.', start) - start), Base64::RawURL).value();
}

TEST(JWTTest, SignsAndVerifiesClaims) {
  auto token = NewJWT({{"id", "rec1"}, {"n", 5}, {"tags", Any::List{"a"}}}, kKey, seconds(60));
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(segment(*token, 0), kHS256Header);

  // "exp" is written as a whole number of seconds.
  const std::string payload = segment(*token, 1);
  const int64_t exp = static_cast<int64_t>(json::parseAny(payload).value().find("exp")->asDouble());
  EXPECT_NE(payload.find("\"exp\":" + std::to_string(exp) + ","), std::string::npos) << payload;
  EXPECT_GE(exp, nowUnix() + 59);
  EXPECT_LE(exp, nowUnix() + 60);

  auto claims = ParseJWT(*token, kKey);
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  EXPECT_EQ(claims->at("id"), Any("rec1"));
  EXPECT_EQ(claims->at("n"), Any(5.0));
  EXPECT_EQ(claims->at("tags"), Any(Any::List{"a"}));
  EXPECT_EQ(claims->at("exp"), Any(static_cast<double>(exp)));
}

TEST(JWTTest, GivenExpReplacesTheComputedOne) {
  const int64_t future = nowUnix() + 3600;
  auto token = NewJWT({{"exp", future}}, kKey, seconds(-100));
  ASSERT_TRUE(token.has_value());
  auto claims = ParseJWT(*token, kKey);
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  EXPECT_EQ(claims->at("exp"), Any(static_cast<double>(future)));
}

TEST(JWTTest, TimeClaimsAreCheckedWithoutLeeway) {
  struct Case {
    std::string name;
    std::string claims;
    const Sentinel* verified;    // ParseJWT's error, null when it passes
    const Sentinel* unverified;  // ParseUnverifiedJWT's error
  };
  const int64_t now = nowUnix();
  const auto t = [](int64_t v) { return std::to_string(v); };
  const Case cases[] = {
      {"no claims", "{}", nullptr, nullptr},
      {"exp ahead", R"({"exp":)" + t(now + 30) + "}", nullptr, nullptr},
      {"exp now", R"({"exp":)" + t(now) + "}", &ErrTokenExpired, &ErrTokenExpired},
      {"exp past", R"({"exp":)" + t(now - 1) + "}", &ErrTokenExpired, &ErrTokenExpired},
      {"nbf past", R"({"nbf":)" + t(now - 1) + "}", nullptr, nullptr},
      {"nbf ahead", R"({"nbf":)" + t(now + 30) + "}", &ErrTokenNotValidYet, &ErrTokenNotValidYet},
      {"iat ahead", R"({"iat":)" + t(now + 30) + "}", nullptr, &ErrTokenUsedBeforeIssued},
      {"exp text", R"({"exp":"tomorrow"})", &ErrTokenInvalidClaims, &ErrTokenInvalidClaims},
  };
  for (const auto& c : cases) {
    const std::string token = handMadeToken(kHS256Header, c.claims, kKey);
    auto verified = ParseJWT(token, kKey);
    if (c.verified == nullptr) {
      EXPECT_TRUE(verified.has_value()) << c.name << ": " << verified.error().message();
    } else {
      ASSERT_FALSE(verified.has_value()) << c.name;
      EXPECT_TRUE(is(verified.error(), *c.verified)) << c.name << ": " << verified.error().message();
    }
    auto unverified = ParseUnverifiedJWT(token);
    EXPECT_EQ(unverified.claims, json::parseAny(c.claims).value().asMap()) << c.name;
    if (c.unverified == nullptr) {
      EXPECT_FALSE(unverified.error.has_value()) << c.name << ": " << unverified.error->message();
    } else {
      ASSERT_TRUE(unverified.error.has_value()) << c.name;
      EXPECT_TRUE(is(*unverified.error, *c.unverified)) << c.name << ": " << unverified.error->message();
    }
  }
}

TEST(JWTTest, NegativeValidityGivesAnExpiredToken) {
  auto token = NewJWT({{"id", "x"}}, kKey, seconds(-1));
  ASSERT_TRUE(token.has_value());
  auto claims = ParseJWT(*token, kKey);
  ASSERT_FALSE(claims.has_value());
  EXPECT_EQ(claims.error().message(), "token is expired");
  // Still readable without verification, with the reason.
  auto unverified = ParseUnverifiedJWT(*token);
  EXPECT_EQ(unverified.claims.at("id"), Any("x"));
  ASSERT_TRUE(unverified.error.has_value());
  EXPECT_TRUE(is(*unverified.error, ErrTokenExpired));
}

// Validities too long for the clock's own arithmetic saturate instead of
// wrapping into the past.
TEST(JWTTest, HugeValiditiesSaturate) {
  auto token = NewJWT({}, kKey, seconds(std::numeric_limits<int64_t>::max()));
  ASSERT_TRUE(token.has_value());
  auto claims = ParseJWT(*token, kKey);
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  EXPECT_GT(claims->at("exp").numberAsDouble(), 9e18);
}

TEST(JWTTest, OnlyHS256WithTheRightKeyIsAccepted) {
  const std::string claims = R"({"id":"rec1"})";
  const std::string good = handMadeToken(kHS256Header, claims, kKey);
  std::string badSignature = good;
  badSignature.back() = badSignature.back() == 'A' ? 'B' : 'A';
  const std::string otherPayload = base64Encode(kHS256Header, Base64::RawURL) + "." +
                                   base64Encode(R"({"id":"admin"})", Base64::RawURL) +
                                   good.substr(good.rfind('.'));
  const std::string noneToken = base64Encode(R"({"alg":"none","typ":"JWT"})", Base64::RawURL) + "." +
                                base64Encode(claims, Base64::RawURL) + ".";
  struct Case {
    std::string name;
    std::string token;
    std::string_view key;
    const Sentinel* error;
    std::string message;
  };
  const Case cases[] = {
      {"valid", good, kKey, nullptr, ""},
      {"wrong key", good, "another key", &ErrTokenSignatureInvalid, "token signature is invalid: signature is invalid"},
      {"altered signature", badSignature, kKey, nullptr, ""},
      {"altered claims", otherPayload, kKey, &ErrTokenSignatureInvalid, "token signature is invalid: signature is invalid"},
      {"HS512 with the right key", handMadeToken(R"({"alg":"HS512","typ":"JWT"})", claims, kKey, EVP_sha512()), kKey,
       &ErrTokenUnverifiable, "token is unverifiable: signing method HS512 is invalid"},
      {"alg none", noneToken, kKey, &ErrTokenUnverifiable, "token is unverifiable: signing method none is invalid"},
      {"no alg", handMadeToken(R"({"typ":"JWT"})", claims, kKey), kKey, &ErrTokenUnverifiable,
       "token is unverifiable: signing method (alg) is unspecified"},
      {"empty key", handMadeToken(kHS256Header, claims, ""), "", &ErrTokenUnverifiable,
       "token is unverifiable: verification key is empty"},
  };
  for (const auto& c : cases) {
    auto r = ParseJWT(c.token, c.key);
    if (c.name == "valid") {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->at("id"), Any("rec1"));
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.error != nullptr) {
      EXPECT_TRUE(is(r.error(), *c.error)) << c.name << ": " << r.error().message();
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

TEST(JWTTest, MalformedTokensAreRefused) {
  const std::string claims = base64Encode("{}", Base64::RawURL);
  const std::string header = base64Encode(kHS256Header, Base64::RawURL);
  struct Case {
    std::string token;
    std::string message;
  };
  const Case cases[] = {
      {"", "token is malformed: token contains an invalid number of segments"},
      {"a.b", "token is malformed: token contains an invalid number of segments"},
      {header + "." + claims + ".x.y", "token is malformed: token contains an invalid number of segments"},
      {"!!." + claims + ".x", "token is malformed: could not base64 decode header"},
      {base64Encode("{nope", Base64::RawURL) + "." + claims + ".x", "token is malformed: could not JSON decode header"},
      {base64Encode("[]", Base64::RawURL) + "." + claims + ".x", "token is malformed: could not JSON decode header"},
      {header + ".!!.x", "token is malformed: could not base64 decode claim"},
      {header + "." + base64Encode("{", Base64::RawURL) + ".x", "token is malformed: could not JSON decode claim"},
      {header + "." + claims + ".!!", "token is malformed: could not base64 decode signature"},
  };
  for (const auto& c : cases) {
    auto r = ParseJWT(c.token, kKey);
    ASSERT_FALSE(r.has_value()) << c.token;
    EXPECT_TRUE(is(r.error(), ErrTokenMalformed)) << c.token;
    EXPECT_EQ(r.error().message(), c.message) << c.token;
    auto u = ParseUnverifiedJWT(c.token);
    if (c.message.ends_with("signature")) {
      EXPECT_FALSE(u.error.has_value()) << c.token;  // the signature is not read
    } else {
      ASSERT_TRUE(u.error.has_value()) << c.token;
      EXPECT_TRUE(u.claims.empty());
    }
  }
}

TEST(JWTTest, ClaimsThatAreNoObjectCannotBeParsed) {
  for (std::string_view claims : {"[1,2]", "null", "\"text\""}) {
    auto r = ParseJWT(handMadeToken(kHS256Header, claims, kKey), kKey);
    ASSERT_FALSE(r.has_value()) << claims;
    EXPECT_EQ(r.error().message(), "unable to parse token");
    EXPECT_TRUE(ParseUnverifiedJWT(handMadeToken(kHS256Header, claims, kKey)).error.has_value());
  }
}

TEST(JWTTest, EmptySigningKeyIsRefused) { EXPECT_FALSE(NewJWT({}, "", seconds(60)).has_value()); }

}  // namespace
}  // namespace qs::security
