/*
 * Checks the OAuth2 client from its text encoding up to whole token exchanges, and the HTTP sender
 * beneath it. The URL tests go through providers made by name and compare complete strings, so key
 * order and escaping are checked along with the content. The exchange tests share a fixture with a
 * local server: a test registers the answer for a path, runs the call, then often inspects the
 * recorded requests to see how many attempts were made and how the credentials travelled. The last
 * tests call sendHttp directly with input or answers it has to turn down.
 */
#include "framework/tools/auth/oauth2_client.h"

#include <gtest/gtest.h>

#include "framework/tools/auth/auth_test_server.h"
#include "framework/tools/auth/provider.h"
#include "framework/tools/security/base64.h"

namespace qs::auth {
namespace {

using testing::TestServer;

// Sets nothing but the URL; method, headers and body limit keep the defaults of HttpRequest.
HttpRequest getRequest(std::string url) {
  HttpRequest req;
  req.url = std::move(url);
  return req;
}

TEST(OAuth2Encoding, QueryEscapeAndSortedForm) {
  // "é" is two bytes in UTF-8 and so gives two escapes, "%C3%A9". The four marks at the end are
  // unreserved and stay as they are, while "/" is escaped.
  EXPECT_EQ(queryEscape("a b&c=d/é~._-"), "a+b%26c%3Dd%2F%C3%A9~._-");
  // A literal "%20" or "+" stays escaped; only blanks become "+".
  EXPECT_EQ(queryEscape("%20+  "), "%2520%2B++");
  EXPECT_EQ(formEncode({{"z", "1"}, {"a", "x y"}, {"m", "é"}}), "a=x+y&m=%C3%A9&z=1");
  // A later pair replaces an earlier one of its key.
  EXPECT_EQ(formEncode({{"a", "1"}, {"a", "2"}}), "a=2");
}

// The authorisation URL of each kind of provider: PKCE on and off, scopes
// joined or absent, the redirect and state only when set, an endpoint with
// its own query, extra parameters replacing defaults.
TEST(OAuth2AuthURL, PerProviderKind) {
  // A fixed verifier of 43 characters keeps the challenge the same on each run, so it can be built
  // into the expected URLs.
  const std::string verifier = "0123456789012345678901234567890123456789abc";
  const std::string challenge = PKCEChallenge(verifier);
  struct Case {
    std::string name;
    std::string provider;
    std::string redirect;
    std::string authURL;  // replaces the default when set
    std::string state;
    bool withPKCE;
    Params extra;
    std::string want;
  };
  // Empty redirect and authURL fields leave the provider's own settings in place, and an empty
  // state must leave out the "state" key, as the google row shows. In the row with its own query,
  // the blank in "tenant=a b" stays unescaped: the endpoint is copied as it is and only the added
  // pairs are encoded.
  const std::vector<Case> cases = {
      {"github with PKCE", "github", "", "", "st", true, {},
       "https://github.com/login/oauth/authorize?client_id=cid&code_challenge=" + challenge +
           "&code_challenge_method=S256&response_type=code&scope=read%3Auser+user%3Aemail&state=st"},
      {"bitbucket without PKCE, with redirect", "bitbucket", "https://app.test/cb?x=1", "", "st", false, {},
       "https://bitbucket.org/site/oauth2/authorize?client_id=cid&redirect_uri=https%3A%2F%2Fapp.test%2Fcb%3Fx%3D1"
       "&response_type=code&scope=account&state=st"},
      {"google scope URIs", "google", "", "", "", false, {},
       "https://accounts.google.com/o/oauth2/v2/auth?client_id=cid&response_type=code&scope="
       "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.profile+"
       "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email"},
      {"notion has no scopes", "notion", "", "", "s", false, {},
       "https://api.notion.com/v1/oauth/authorize?client_id=cid&response_type=code&state=s"},
      {"endpoint with a query", "oidc", "", "https://id.test/auth?tenant=a b", "s", false, {},
       "https://id.test/auth?tenant=a b&client_id=cid&response_type=code&scope=openid+email+profile&state=s"},
      {"apple form post and replaced key", "apple", "", "", "s", true,
       {{"response_mode", "form_post"}, {"response_type", "code id_token"}},
       "https://appleid.apple.com/auth/authorize?client_id=cid&code_challenge=" + challenge +
           "&code_challenge_method=S256&response_mode=form_post&response_type=code+id_token&scope=name+email&state=s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new provider for each row keeps the setters of one case from reaching the next.
    auto p = NewProviderByName(c.provider);
    ASSERT_TRUE(p);
    (*p)->SetClientId("cid");
    if (!c.redirect.empty()) (*p)->SetRedirectURL(c.redirect);
    if (!c.authURL.empty()) (*p)->SetAuthURL(c.authURL);
    Params params = c.extra;
    // Both must agree: the row asks for PKCE and the provider has it switched on. A provider that
    // turned it off would produce a URL without the challenge and fail the comparison.
    if (c.withPKCE && (*p)->PKCE()) {
      for (auto& kv : PKCEAuthParams(verifier)) params.push_back(kv);
    }
    EXPECT_EQ((*p)->BuildAuthURL(c.state, params), c.want);
  }
}

TEST(OAuth2AuthURL, PKCEValuesAreFreshAndWellFormed) {
  const std::string a = NewPKCEVerifier();
  const std::string b = NewPKCEVerifier();
  // 43 characters is the shortest verifier that RFC 7636 allows, so a smaller size would break the
  // exchange with a strict provider.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(NewOAuth2State().size(), 30u);
  // RFC 7636, appendix B.
  EXPECT_EQ(PKCEChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

class OAuth2TokenTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on against a server
  // that is not listening.
  void SetUp() override { ASSERT_TRUE(server.listening()); }

  OAuth2Config config() const {
    // The blank in the id and the "&" in the secret make missing escaping visible. The secret also
    // keeps "cret" intact when escaped ("s%26cret"), which the leak check in RefusingEndpoints
    // depends on.
    return OAuth2Config{"my client", "s&cret", "https://app.test/cb", {"a"}, server.url("/auth"), server.url("/token")};
  }

  // googletest builds a new fixture object for each test, so the request counts below start from
  // zero.
  TestServer server;
};

TEST_F(OAuth2TokenTest, ExchangesTheCodeWithBasicCredentials) {
  server.on("/token", TestServer::Response{
                          200, R"({"access_token":"at","token_type":"bearer","refresh_token":"rt","expires_in":3600,)"
                               R"("id_token":"x.y.z","email":"u@test","permissions":"a,b","scope":"a"})"});
  // The expiry is computed from a clock reading inside the call, so it is bracketed: at least this
  // time plus 3600 s, and at most the time after the call plus 3600 s.
  const auto before = std::chrono::system_clock::now();
  auto token = exchangeCode(CallContext::background(), config(), "the code", {{"code_verifier", "v"}});
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->AccessToken, "at");
  EXPECT_EQ(token->Type(), "Bearer");
  EXPECT_EQ(token->RefreshToken, "rt");
  ASSERT_TRUE(token->Expiry);
  EXPECT_GE(*token->Expiry, before + std::chrono::seconds(3600));
  EXPECT_LE(*token->Expiry, std::chrono::system_clock::now() + std::chrono::seconds(3600));
  // These fields have no member of their own in Token and are reachable only through the raw
  // answer.
  for (const char* key : {"id_token", "email", "permissions"}) EXPECT_TRUE(token->Extra(key)) << key;

  const auto reqs = server.requestsTo("/token");
  // A single request shows that the accepted Basic attempt is not followed by the form-field one.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].header("Authorization"),
            "Basic " + security::base64Encode("my+client:s%26cret", security::Base64::Std));
  // The credentials must be absent from the body here, since they went in the header. The pair
  // passed as an extra parameter is sorted in among the defaults.
  EXPECT_EQ(reqs[0].body,
            "code=the+code&code_verifier=v&grant_type=authorization_code&redirect_uri=https%3A%2F%2Fapp.test%2Fcb");
}

TEST_F(OAuth2TokenTest, FallsBackToFormCredentialsWhenBasicIsRefused) {
  server.on("/token", [](const TestServer::Request& r) {
    // Refuses whatever carries an Authorization header, so the exchange can succeed only by the
    // second attempt.
    if (!r.header("Authorization").empty()) return TestServer::Response{401, R"({"error":"invalid_client"})"};
    // The form-encoded answer also takes the reader through its other branch, where "expires_in"
    // arrives as the text "0" and not as a number.
    return TestServer::Response{200, "access_token=at&token_type=bearer&expires_in=0",
                                "application/x-www-form-urlencoded"};
  });
  auto token = exchangeCode(CallContext::background(), config(), "c", {});
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->AccessToken, "at");
  EXPECT_FALSE(token->Expiry);  // "expires_in" 0: no lifetime
  ASSERT_NE(token->Extra("token_type"), nullptr);
  // The raw field keeps the provider's spelling, whereas Type() would turn it into "Bearer".
  EXPECT_EQ(token->Extra("token_type")->asString(), "bearer");

  const auto reqs = server.requestsTo("/token");
  ASSERT_EQ(reqs.size(), 2u);
  // The second request must drop the header altogether; with it still there the handler would
  // refuse again.
  EXPECT_EQ(reqs[1].header("Authorization"), "");
  EXPECT_EQ(reqs[1].body,
            "client_id=my+client&client_secret=s%26cret&code=c&grant_type=authorization_code"
            "&redirect_uri=https%3A%2F%2Fapp.test%2Fcb");
}

// Refusing token endpoints: each fails with a clear error that never
// carries the client secret.
TEST_F(OAuth2TokenTest, RefusingEndpoints) {
  struct Case {
    std::string name;
    TestServer::Response answer;
    std::string want;  // the error text, or its start when wantPrefix
    bool wantPrefix = false;
  };
  // These answers fail the first attempt too, so each exchange asks twice and the text compared
  // comes from the second. The 502 page is no JSON, which is why its status and body are reported.
  // The last row compares only the start, because the rest is the JSON parser's own wording.
  const std::vector<Case> cases = {
      {"error JSON", {400, R"({"error":"invalid_grant","error_description":"bad \"code\""})"},
       R"(oauth2: "invalid_grant" "bad \"code\"")"},
      {"HTML error page", {502, "<html><body>Bad gateway</body></html>", "text/html"},
       "oauth2: cannot fetch token: 502\nResponse: <html><body>Bad gateway</body></html>"},
      {"error in a 200 answer", {200, R"({"error":"access_denied"})"}, R"(oauth2: "access_denied")"},
      {"no access token", {200, R"({"token_type":"bearer"})"}, "oauth2: server response missing access_token"},
      {"not JSON", {200, "<html>ok</html>", "text/html"}, "oauth2: cannot parse json: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/token", c.answer);
    auto token = exchangeCode(CallContext::background(), config(), "c", {});
    ASSERT_FALSE(token);
    const std::string& text = token.error().message();
    if (c.wantPrefix) {
      EXPECT_TRUE(text.starts_with(c.want)) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
    // This fragment occurs in the plain and the escaped secret alike, so one search covers both
    // forms.
    EXPECT_EQ(text.find("cret"), std::string::npos);
  }
}

TEST_F(OAuth2TokenTest, AStalledEndpointEndsAtTheDeadline) {
  // The answer is held back for 5000 ms against a budget of 300 ms, so the deadline is what ends
  // the call.
  server.on("/token", TestServer::Response{200, R"({"access_token":"late"})", "application/json",
                                           std::chrono::milliseconds(5000)});
  auto token = exchangeCode(CallContext::withTimeout(std::chrono::milliseconds(300)), config(), "c", {});
  ASSERT_FALSE(token);
  // The error has been wrapped on its way up, so is() is used to look for the cause instead of
  // comparing texts.
  EXPECT_TRUE(is(token.error(), ErrDeadlineExceeded)) << token.error().message();
  // No second attempt once the deadline has passed.
  EXPECT_EQ(server.requestsTo("/token").size(), 1u);
}

TEST_F(OAuth2TokenTest, ACanceledCallSendsNothing) {
  std::stop_source stop;
  // Stopped before the call begins, so even the first attempt must not reach the server, and the
  // cancelled result must not start the second one.
  stop.request_stop();
  auto token = exchangeCode(CallContext{std::nullopt, stop.get_token()}, config(), "c", {});
  ASSERT_FALSE(token);
  EXPECT_TRUE(is(token.error(), ErrCanceled));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OAuth2TokenTest, TheClientPresentsAndRenewsTheToken) {
  // The handler sends the Authorization header back as the body, so the checks on `res->body`
  // below read what the client presented.
  server.on("/me", [](const TestServer::Request& r) { return TestServer::Response{200, r.header("Authorization")}; });
  server.on("/token", TestServer::Response{200, R"({"access_token":"fresh","token_type":"Bearer","expires_in":60})"});

  // No expiry is set, so this token never counts as expired and is sent without a refresh. Its
  // type "mac" must come out as "MAC".
  Token valid;
  valid.AccessToken = "at";
  valid.TokenType = "mac";
  TokenClient client(CallContext::background(), config(), valid);
  auto res = client.Do(getRequest(server.url("/me")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "MAC at");

  // Expiring within the 10-second margin counts as expired.
  Token expiring;
  expiring.AccessToken = "old";
  expiring.RefreshToken = "rt";
  expiring.Expiry = std::chrono::system_clock::now() + std::chrono::seconds(5);
  TokenClient renewing(CallContext::background(), config(), expiring);
  res = renewing.Do(getRequest(server.url("/me")));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "Bearer fresh");
  EXPECT_EQ(renewing.token().RefreshToken, "rt");  // kept: the answer had none
  const auto refresh = server.requestsTo("/token");
  // One request in total: the first client asked for no token, and the renewal succeeded on its
  // Basic attempt.
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0].body, "grant_type=refresh_token&refresh_token=rt");

  // TokenClient took its own copy, so `expiring` still holds the old expiry and the renewal above
  // did not touch it. With the refresh token cleared, Do has to fail before sending anything.
  Token expired = expiring;
  expired.RefreshToken.clear();
  TokenClient stuck(CallContext::background(), config(), expired);
  res = stuck.Do(getRequest(server.url("/me")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "oauth2: token expired and refresh token is not set");
}

TEST(HttpClient, RefusesBadInput) {
  auto res = sendHttp(CallContext::background(), getRequest("ftp://127.0.0.1/x"));
  ASSERT_FALSE(res);
  HttpRequest injected = getRequest("http://127.0.0.1:1/");
  // Written out as it is, the line break would end this header and start a second one, so the
  // request must be refused. The expected error names the header without repeating its value.
  injected.headers.emplace_back("X-A", "b\r\nX-Evil: 1");
  res = sendHttp(CallContext::background(), injected);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), R"(http: invalid header "X-A")");
}

TEST(HttpClient, AnOverlongAnswerFails) {
  TestServer server;
  server.on("/big", TestServer::Response{200, std::string(2048, 'x'), "text/plain"});
  HttpRequest req = getRequest(server.url("/big"));
  // The answer is 2048 bytes, twice this limit. The call must fail instead of handing back the
  // first 1024 bytes as if they were the whole body.
  req.maxBodyBytes = 1024;
  auto res = sendHttp(CallContext::background(), req);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("larger than 1024 bytes"), std::string::npos);
}

}  // namespace
}  // namespace qs::auth
