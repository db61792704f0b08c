/*
 * Tests the id_token path from key set download and signature check to the user that the OIDC,
 * Apple and Microsoft providers return. Tokens are signed with test keys, and a local TestServer
 * serves the matching key sets and counts requests, so caching can be observed as well as results.
 * Most error cases compare a message prefix or the full message, which makes the error wording
 * part of what is tested. The last tests call the leeway parser, the claims check and the loose
 * conversions directly, without a server.
 */
#include "framework/tools/auth/id_token.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "framework/tools/auth/auth_test_server.h"
#include "framework/tools/auth/internal/jwk/jwk.h"
#include "framework/tools/auth/providers.h"
#include "framework/tools/auth/test_signing_keys.h"
#include "framework/tools/security/jwt.h"

namespace qs::auth {
namespace {

using testing::SigningKey;
using testing::TestServer;

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Claims as JSON with exp/iat relative to now (omitted when nullopt).
std::string claims(std::optional<int64_t> expIn, std::optional<int64_t> iatIn, std::string_view more) {
  std::string out = "{";
  // The later members bring their own leading comma, so more must hold at least one member. At
  // time 1000, claims(60, nullopt, "\"a\":1") gives {"a":1,"exp":1060}.
  out += more;
  if (expIn) out += fmt::format(R"(,"exp":{})", nowUnix() + *expIn);
  if (iatIn) out += fmt::format(R"(,"iat":{})", nowUnix() + *iatIn);
  out += "}";
  return out;
}

Token tokenWith(std::string idToken) {
  Token t;
  t.AccessToken = "at";
  t.Raw["id_token"] = Any(std::move(idToken));
  return t;
}

// The three signing keys are made once for the suite, while the server is a plain member and so
// starts each test with an empty request log. SetUp serves all three public keys under /jwks.
class IdTokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa = new SigningKey("RS256", "rsa-1");
    ec = new SigningKey("ES256", "ec-1");
    ed = new SigningKey("EdDSA", "ed-1");
  }
  static void TearDownTestSuite() {
    delete rsa;
    delete ec;
    delete ed;
  }

  void SetUp() override {
    ASSERT_TRUE(server.listening());
    // The key set cache outlives a single test. A set left by an earlier one could answer in place
    // of the server and upset the request counts.
    jwk::clearKeySetCache();
    serveKeys("/jwks", {rsa->jwk(), ec->jwk(), ed->jwk()});
  }

  // The keys are complete JSON objects joined by commas. The extra "other" member shows that
  // unknown members of a key set are tolerated. Calling this again for the same path replaces the
  // answer, which the key rotation test relies on.
  void serveKeys(std::string path, const std::vector<std::string>& keys) {
    std::string doc = R"({"other":1,"keys":[)";
    for (size_t i = 0; i < keys.size(); ++i) doc += (i ? "," : "") + keys[i];
    doc += "]}";
    server.on(std::move(path), TestServer::Response{200, doc});
  }

  // Without keys the provider has no jwksURL and checks just the claims; with keys it also
  // validates the signature against the served set. Issuers are left unset when the argument is
  // empty, so that no issuer check is configured.
  std::unique_ptr<OIDC> oidc(bool withKeys, std::string issuers = "") const {
    auto p = NewOIDCProvider();
    p->SetClientId("cid");
    Any::Map extra;
    if (withKeys) extra["jwksURL"] = Any(server.url("/jwks"));
    if (!issuers.empty()) extra["issuers"] = Any(issuers);
    p->SetExtra(extra);
    return p;
  }

  static inline SigningKey* rsa = nullptr;
  static inline SigningKey* ec = nullptr;
  static inline SigningKey* ed = nullptr;
  TestServer server;
};

TEST_F(IdTokenTest, SignaturesOfEachMethod) {
  const std::string body = claims(600, -10, R"("sub":"u1","aud":"cid","iss":"https://id.test")");
  // ec-1's header and claims under the signature of another EC key.
  const std::string good = ec->token(body);
  const std::string other = SigningKey("ES256", "ec-1").token(body);
  // Both tokens carry the kid "ec-1" but come from separately made keys. Cutting at the last dot
  // turns "h.c.s1" and "h.c.s2" into "h.c.s2", with the dot coming from the second part.
  const std::string forged = good.substr(0, good.rfind('.')) + other.substr(other.rfind('.'));
  struct Case {
    std::string name;
    std::string token;
    std::string wantError;  // prefix; "" when valid
    // Set where callers must be able to recognise the error by its sentinel; null where just the
    // text is compared.
    Sentinel const* wantIs = nullptr;
  };
  // The row that expired 5 s ago is refused because signature validation applies no leeway to the
  // expiry. The row with an ES256 header naming rsa-1 shows that the method must match the key
  // found by its kid, not just be a known one.
  const std::vector<Case> cases = {
      {"RS256", rsa->token(body), ""},
      {"ES256", ec->token(body), ""},
      {"EdDSA", ed->token(body), ""},
      {"unknown kid", rsa->sign(R"({"alg":"RS256","kid":"rotated"})", body),
       R"(missing JWK with kid "rotated" and non-empty alg)"},
      {"no kid", rsa->sign(R"({"alg":"RS256"})", body), "missing kid header value"},
      {"alg none", SigningKey::b64(R"({"alg":"none","kid":"rsa-1"})") + "." + SigningKey::b64(body) + ".",
       R"(token signature is invalid: signing method "none" is invalid)", &security::ErrTokenSignatureInvalid},
      {"method other than the key's", ec->sign(R"({"alg":"ES256","kid":"rsa-1"})", body),
       R"(token signature is invalid: signing method "ES256" is invalid)", &security::ErrTokenSignatureInvalid},
      {"signature of another key", forged, "token signature is invalid", &security::ErrTokenSignatureInvalid},
      {"expired a moment ago", rsa->token(claims(-5, -100, R"("aud":"cid")")), "token has invalid claims: token is expired",
       &security::ErrTokenExpired},
      {"not three segments", "a.b", "token is malformed: token contains an invalid number of segments",
       &security::ErrTokenMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = jwk::ValidateTokenSignature(CallContext::background(), c.token, server.url("/jwks"));
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    // ASSERT leaves the test at once, so error() is not reached on a status that succeeded.
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.wantError)) << st.error().message();
    if (c.wantIs) {
      EXPECT_TRUE(is(st.error(), *c.wantIs));
    }
  }
}

// A token without a kid can match no key, so it is refused before the key set is requested. The
// empty request log proves the order.
TEST_F(IdTokenTest, NoKidMeansNoDownload) {
  Status st = jwk::ValidateTokenSignature(CallContext::background(),
                                          rsa->sign(R"({"alg":"RS256"})", claims(60, 0, R"("a":1)")),
                                          server.url("/jwks"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(IdTokenTest, KeySetDownload) {
  // Two keys of one id, the first without "alg": the second is taken.
  serveKeys("/dup", {rsa->jwk("k", ""), ec->jwk("k")});
  auto key = jwk::Fetch(CallContext::background(), server.url("/dup"), "k");
  ASSERT_TRUE(key) << key.error().message();
  // The type tells the two keys apart, since both have the id "k": "EC" can only be the second
  // one.
  EXPECT_EQ(key->Kty, "EC");

  // A failing answer is reported with its URL, status and body, so that the operator sees what the
  // key server said.
  server.on("/broken", TestServer::Response{503, "down for maintenance", "text/plain"});
  key = jwk::Fetch(CallContext::background(), server.url("/broken"), "k");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(),
            "failed to fetch JSON Web Key Set from " + server.url("/broken") + " (503):\ndown for maintenance");

  // Valid JSON of the wrong shape: "keys" is a text and must fail as a type error instead of
  // reading as an empty set.
  server.on("/notjson", TestServer::Response{200, R"({"keys":"nope"})"});
  key = jwk::Fetch(CallContext::background(), server.url("/notjson"), "k");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "json: cannot unmarshal string into field keys of type list");
}

TEST_F(IdTokenTest, KeySetsAreKeptAndRefreshedForUnknownKeys) {
  ASSERT_TRUE(jwk::Fetch(CallContext::background(), server.url("/jwks"), "rsa-1"));
  ASSERT_TRUE(jwk::Fetch(CallContext::background(), server.url("/jwks"), "ec-1"));
  // Two lookups of different keys share one download, so the whole set is kept and not just the
  // key asked for.
  EXPECT_EQ(server.requestsTo("/jwks").size(), 1u);

  // A rotated key is found with one fresh download.
  SigningKey rotated("EdDSA", "ed-2");
  // ed-2 is absent from the kept set, so the lookup has to download again, which brings the count
  // from 1 to 2.
  serveKeys("/jwks", {rsa->jwk(), rotated.jwk()});
  ASSERT_TRUE(jwk::Fetch(CallContext::background(), server.url("/jwks"), "ed-2"));
  EXPECT_EQ(server.requestsTo("/jwks").size(), 2u);

  // An answer marked no-store is not kept.
  server.on("/nostore", [&](const TestServer::Request&) {
    TestServer::Response res(200, R"({"keys":[)" + rsa->jwk() + "]}");
    res.headers.emplace_back("Cache-Control", "no-store");
    return res;
  });
  ASSERT_TRUE(jwk::Fetch(CallContext::background(), server.url("/nostore"), "rsa-1"));
  ASSERT_TRUE(jwk::Fetch(CallContext::background(), server.url("/nostore"), "rsa-1"));
  // Both lookups ask for the same key, so a kept set would have left the count at 1.
  EXPECT_EQ(server.requestsTo("/nostore").size(), 2u);
}

// Builds a key with the fixed id "k" and leaves its algorithm unset. Note the order of the last
// two parameters: the RSA exponent e comes before the modulus n.
jwk::JWK jwkOf(std::string kty, std::string crv, std::string x, std::string y = "", std::string e = "",
             std::string n = "") {
  jwk::JWK k;
  k.Kty = std::move(kty);
  k.Kid = "k";
  k.Crv = std::move(crv);
  k.X = std::move(x);
  k.Y = std::move(y);
  k.E = std::move(e);
  k.N = std::move(n);
  return k;
}

TEST(JWKConversion, Refusals) {
  struct Case {
    jwk::JWK key;
    std::string want;
  };
  // Each row breaks one thing that PublicKey checks. "AAAA" is four base64 characters and so
  // decodes to 3 bytes, the length named in the message. In "not*base64" the first invalid
  // character stands at offset 3, counted from 0.
  const std::vector<Case> cases = {
      {jwkOf("oct", "", ""), R"(unsupported kty (must be RSA, EC or OKP): "oct")"},
      {jwkOf("OKP", "X25519", "AAAA"), R"(unsupported OKP curve (must be Ed25519): "X25519")"},
      {jwkOf("OKP", "Ed25519", "AAAA"), "invalid Ed25519 key length: 3"},
      {jwkOf("EC", "P-192", "AA", "AA"), R"(unsupported EC curve (must be P-256, P-384 or P-521): "P-192")"},
      {jwkOf("RSA", "", "", "", "AQAB", "not*base64"), "illegal base64 data at input byte 3"},
      {jwkOf("EC", "P-256", std::string(43, 'A'), std::string(43, 'A')), "invalid EC public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto k = c.key.PublicKey();
    ASSERT_FALSE(k);
    EXPECT_TRUE(k.error().message().starts_with(c.want)) << k.error().message();
  }
  // Trailing padding is accepted.
  SigningKey ed("EdDSA", "p");
  // An Ed25519 key has 32 bytes, which take 43 base64 characters without padding. The one "="
  // appended below completes the 44 characters of the padded form.
  auto keys = jwk::parseKeySet(R"({"keys":[)" + ed.jwk() + "]}");
  ASSERT_TRUE(keys);
  (*keys)[0].X += "=";
  EXPECT_TRUE((*keys)[0].PublicKey());
}

// The claims check as OIDC and Apple apply it, with the default leeway of
// 300 seconds.
TEST_F(IdTokenTest, ClaimsAndLeeway) {
  // The leeway is read from the environment once per process. If QS_ID_TOKEN_LEEWAY is set to
  // something else, the test stops here instead of failing row by row.
  ASSERT_EQ(idTokenLeeway(), std::chrono::seconds(300));
  struct Case {
    std::string name;
    std::string claims;
    bool withKeys;
    std::string wantError;  // prefix; "" when accepted
  };
  const std::string aud = R"("sub":"u","aud":"cid")";
  // With 300 s of leeway an expiry 100 s ago passes and one 400 s ago does not; the same bounds
  // hold for iat and nbf 200 or 400 s ahead. A key set makes expiry strict, since signature
  // validation has no leeway, but a token issued 200 s ahead still passes with one. Several
  // failures are reported together, in the order expiry, issue time, audience.
  const std::vector<Case> cases = {
      {"expired 100 s ago, no key set", claims(-100, -200, aud), false, ""},
      {"expired 100 s ago, with key set", claims(-100, -200, aud), true,
       "id_token validation failed: token has invalid claims: token is expired"},
      {"expired beyond the leeway", claims(-400, -500, aud), false, "token has invalid claims: token is expired"},
      {"issued 200 s ahead", claims(600, 200, aud), true, ""},
      {"issued 400 s ahead", claims(600, 400, aud), false, "token has invalid claims: token used before issued"},
      {"no expiry", claims(std::nullopt, 0, aud), true, ""},
      {"audience list", claims(60, 0, R"("aud":["other","cid"])"), true, ""},
      {"wrong audience", claims(60, 0, R"("aud":"other")"), false, "token has invalid claims: token has invalid audience"},
      {"no audience", claims(60, 0, R"("sub":"u")"), false, "token has invalid claims: token has invalid audience"},
      {"several failures at once", claims(-400, 400, R"("aud":"x")"), false,
       "token has invalid claims: token is expired, token used before issued, token has invalid audience"},
      {"not before, beyond the leeway", claims(600, 0, aud + R"(,"nbf":)" + std::to_string(nowUnix() + 400)), false,
       "token has invalid claims: token is not valid yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = oidc(c.withKeys);
    auto got = p->parseIdToken(tokenWith(rsa->token(c.claims)));
    if (c.wantError.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(c.wantError)) << got.error().message();
    }
  }
}

// The issuers setting is a blank-separated text or a list, and the token's iss must equal one of
// its entries. The error shows the received value in source form, so a text appears quoted and an
// absent claim as <nil>.
TEST_F(IdTokenTest, OIDCIssuers) {
  const std::string body = claims(60, 0, R"("aud":"cid","iss":"https://b.test")");
  EXPECT_TRUE(oidc(false, "https://a.test https://b.test")->parseIdToken(tokenWith(rsa->token(body))));

  auto got = oidc(false, "https://a.test")->parseIdToken(tokenWith(rsa->token(body)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), R"(iss must be one of [https://a.test], got "https://b.test")");

  got = oidc(false, "https://a.test")->parseIdToken(tokenWith(rsa->token(claims(60, 0, R"("aud":"cid")"))));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "iss must be one of [https://a.test], got <nil>");

  // A list setting works too.
  auto p = oidc(false);
  p->SetExtra({{"issuers", Any(Any::List{Any("https://b.test")})}});
  EXPECT_TRUE(p->parseIdToken(tokenWith(rsa->token(body))));
}

TEST_F(IdTokenTest, OIDCWithoutProfileURLUsesTheClaims) {
  auto p = oidc(true);
  // The Ed25519 key takes the token through the signature check as well. email_verified is the
  // number 1, which has to count as true.
  auto user = p->FetchAuthUser(tokenWith(ed->token(claims(
      60, 0, R"("aud":"cid","sub":"s1","name":"Oh","preferred_username":"oh","email":"o@test","email_verified":1)"))));
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->Id, "s1");
  EXPECT_EQ(user->Username, "oh");
  EXPECT_EQ(user->Email, "o@test");
  EXPECT_TRUE(user->EmailVerified);
  EXPECT_EQ(user->RawUser.at("sub"), Any("s1"));

  // No id_token, an empty one and one that is a number all give the same error. The last needs a
  // lambda because tokenWith accepts just text.
  for (const Token& t : {Token{}, tokenWith(""), [] {
                           Token x;
                           x.Raw["id_token"] = Any(12.0);
                           return x;
                         }()}) {
    auto missing = p->FetchAuthUser(t);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "empty id_token");
  }
}

TEST_F(IdTokenTest, AppleVerifiesAgainstItsKeySet) {
  auto apple = NewAppleProvider();
  apple->SetClientId("cid");
  apple->SetJwksURL(server.url("/jwks"));
  const std::string ok = R"("aud":"cid","iss":"https://appleid.apple.com","sub":"a1","email":"a@test")";

  // email_verified arrives as the text "true" here, not as a JSON boolean, and has to be
  // understood all the same.
  auto user = apple->FetchAuthUser(tokenWith(rsa->token(claims(60, 0, ok + R"(,"email_verified":"true")"))));
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->Id, "a1");
  EXPECT_EQ(user->Email, "a@test");
  EXPECT_TRUE(user->EmailVerified);

  user = apple->FetchAuthUser(tokenWith(rsa->token(claims(60, 0, ok + R"(,"email_verified":"false")"))));
  ASSERT_TRUE(user);
  // An address that is not verified is dropped from the user, but the login itself still succeeds.
  EXPECT_EQ(user->Email, "");

  struct Case {
    std::string name;
    std::string token;
    std::string want;
  };
  // The prefix "id_token validation failed" tells the two stages apart: with it the signature step
  // refused the token, without it the claims check did. A token expired 100 s ago passes the
  // claims check within its 300 s of leeway and is then refused by the strict signature step.
  // Unlike OIDC, Apple's check requires an expiry.
  const std::vector<Case> cases = {
      {"no expiry", rsa->token(claims(std::nullopt, 0, ok)),
       "token has invalid claims: token is missing required claim: exp claim is required"},
      {"another issuer", rsa->token(claims(60, 0, R"("aud":"cid","iss":"https://evil.test")")),
       "token has invalid claims: token has invalid issuer"},
      {"unknown key", SigningKey("RS256", "nope").token(claims(60, 0, ok)),
       R"(id_token validation failed: missing JWK with kid "nope" and non-empty alg)"},
      {"expired within the leeway", rsa->token(claims(-100, -200, ok)),
       "id_token validation failed: token has invalid claims: token is expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = apple->FetchAuthUser(tokenWith(c.token));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST_F(IdTokenTest, MicrosoftEmailClaims) {
  server.on("/me", TestServer::Response{200, R"({"id":"m","displayName":"Em","mail":"mail@test"})"});
  // The any_verified row using this token expects e@test, the address confirmed by xms_edov, and
  // not the v@test inside the list.
  const std::string verifiedList =
      claims(60, 0, R"("verified_primary_email":["v@test"],"email":"e@test","xms_edov":true)");
  struct Case {
    std::string setting;
    std::string idClaims;  // "" for a token without id_token
    std::string wantEmail;
    bool wantVerified;
  };
  // Without a setting, or with an unknown one, the address is the profile's mail and counts as
  // unverified. Once a known setting names a claim, there is no way back to the profile: a token
  // without id_token, or one whose claims fail, gives an empty address while the login succeeds.
  // xms_edov is read loosely, so the text "1" confirms the address and false withholds it.
  const std::vector<Case> cases = {
      {"", claims(60, 0, R"("email":"e@test")"), "mail@test", false},
      {"email", claims(60, 0, R"("email":"e@test")"), "e@test", false},
      {"verified_primary_email", claims(60, 0, R"("verified_primary_email":"v@test")"), "v@test", true},
      {"email_and_xms_edov", claims(60, 0, R"("email":"e@test","xms_edov":"1")"), "e@test", true},
      {"email_and_xms_edov", claims(60, 0, R"("email":"e@test","xms_edov":false)"), "", false},
      {"any_verified", claims(60, 0, R"("verified_primary_email":"v@test","email":"e@test")"), "v@test", true},
      {"any_verified", verifiedList, "e@test", true},
      {"any_verified", "", "", false},
      {"email", "", "", false},
      {"something else", claims(60, 0, R"("email":"e@test")"), "mail@test", false},
      // A token issued too far ahead fails its check: no claims.
      {"email", claims(60, 400, R"("email":"e@test")"), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting + " " + c.idClaims);
    auto p = NewMicrosoftProvider();
    p->SetUserInfoURL(server.url("/me"));
    // The first row leaves the setting out altogether instead of storing an empty text.
    if (!c.setting.empty()) p->SetExtra({{"idTokenEmailClaim", Any(c.setting)}});
    Token t = c.idClaims.empty() ? Token{} : tokenWith(rsa->token(c.idClaims));
    // Token{} has no access token, so it is set here for the rows without an id_token too.
    t.AccessToken = "at";
    auto user = p->FetchAuthUser(t);
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(user->Email, c.wantEmail);
    EXPECT_EQ(user->EmailVerified, c.wantVerified);
  }
}

TEST(IdTokenLeeway, ReadsAnInteger) {
  struct Case {
    const char* value;
    int64_t want;
  };
  // Blanks, units and fractions are not trimmed or rounded but give the default of 300. The twenty
  // nines do not fit 64 bits and give the default as well, instead of being cut to the bound.
  const std::vector<Case> cases = {
      {nullptr, 300}, {"", 300},  {"abc", 300}, {"0", 0},   {"-5", -5}, {"+7", 7},
      {" 5", 300},    {"5s", 300}, {"1.5", 300}, {"99999999999999999999", 300},
  };
  for (const Case& c : cases) {
    // A null pointer must not be streamed as text, hence the substitute.
    EXPECT_EQ(parseIdTokenLeeway(c.value).count(), c.want) << (c.value ? c.value : "(unset)");
  }
}

// Dates and leeways far outside the clock's range compare as the numbers
// they are: no overflow, whatever the claim or the setting.
TEST(IdTokenClaims, TimesBeyondTheClock) {
  struct Case {
    const char* name;
    Any::Map claims;
    int64_t leeway;
    bool checkIat;
    std::string wantError;  // "" when accepted
  };
  const int64_t now = nowUnix();
  const auto at = [](double v) { return Any(v); };
  // 64-bit nanoseconds since 1970 end in the year 2262, so a date in 3270 would overflow if
  // converted to them. The date 41024480005 is accepted as nbf under a leeway of 2^40 s, which is
  // 1099511627776 and so larger. A leeway of -1e10 s makes a token that expires in an hour count
  // as expired.
  const std::vector<Case> cases = {
      {"exp in year 3270", {{"exp", at(41024480005)}}, 300, false, ""},
      {"exp far beyond a double's seconds", {{"exp", at(1e300)}}, 300, false, ""},
      {"exp long before the epoch", {{"exp", at(-41024480005)}}, 300, false, "token is expired"},
      {"exp far before, huge leeway", {{"exp", at(-1e300)}}, 10000000000, false, "token is expired"},
      {"exp an hour ago, leeway 1e10 s", {{"exp", at(double(now - 3600))}}, 10000000000, false, ""},
      {"exp in an hour, leeway -1e10 s", {{"exp", at(double(now + 3600))}}, -10000000000, false, "token is expired"},
      {"nbf in year 3270", {{"nbf", at(41024480005)}}, 300, false, "token is not valid yet"},
      {"nbf in year 3270, leeway 2^40 s", {{"nbf", at(41024480005)}}, int64_t{1} << 40, false, ""},
      {"iat far ahead", {{"iat", at(1e300)}}, 300, true, "token used before issued"},
      {"iat far before", {{"iat", at(-1e300)}}, 300, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No audience or required expiry is set, so a row with a single date claim is judged by that
    // date alone.
    jwk::ClaimsCheck check;
    check.leeway = std::chrono::seconds(c.leeway);
    check.checkIat = c.checkIat;
    auto got = jwk::checkClaims(c.claims, check, std::chrono::system_clock::now());
    if (c.wantError.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "token has invalid claims: " + c.wantError);
    }
  }
  // 1e10 lies below the bound of 2^40, about 1.1e12, and is returned unchanged.
  EXPECT_EQ(parseIdTokenLeeway("10000000000").count(), 10000000000);
}

TEST(IdTokenLoose, Conversions) {
  // The double blank must not produce an empty word, and the tab separates like a blank.
  const Any text("a  b\tc");
  EXPECT_EQ(looseTexts(&text), (std::vector<std::string>{"a", "b", "c"}));
  const Any list(Any::List{Any("x"), Any(2.0)});
  EXPECT_EQ(looseTexts(&list), (std::vector<std::string>{"x", "2"}));
  // A lone number is no list, although a number inside a list is turned into text.
  const Any number(3.0);
  EXPECT_TRUE(looseTexts(&number).empty());
  for (const Any& yes : {Any(true), Any(1.0), Any("t"), Any("TRUE"), Any("1")}) EXPECT_TRUE(looselyTrue(&yes));
  // Any() is a null value behind a valid pointer, unlike the null pointer tested below; both read
  // as false. "yes" is not among the accepted texts.
  for (const Any& no : {Any(false), Any(0.0), Any("yes"), Any()}) EXPECT_FALSE(looselyTrue(&no));
  EXPECT_FALSE(looselyTrue(nullptr));
}

}  // namespace
}  // namespace qs::auth
