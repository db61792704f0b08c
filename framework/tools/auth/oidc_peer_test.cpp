// The "oidc" provider against a real OpenID Connect provider on loopback
// (the oidc-provider test peer under tests/peers): authorisation code with
// PKCE, the code exchange, the id_token verified against the provider's key
// set, and the user info endpoint.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <optional>

#include "framework/tools/auth/provider.h"
#include "framework/tools/json/json.h"
#include "framework/tools/osutils/node_peer_test_support.h"

namespace qs::auth {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kRedirect = "http://127.0.0.1:9/callback";

// The running peer; stopped (its standard input closed and SIGTERM sent)
// when the object goes.
class OidcPeer {
 public:
  // Why the peer cannot run here (then the tests are skipped), or "".
  static std::string unavailable() {
    if (!fs::exists(fs::path(QS_TEST_PEERS_DIR) / "node_modules" / "oidc-provider" / "package.json")) {
      return "the OpenID Connect test peer is not installed: run scripts/install-deps";
    }
    return {};
  }

  static constexpr std::string_view kNoNode = osutils::testing::NodePeer::kNoNode;

  // "" once it listens, else what went wrong.
  std::string start() {
    // The provider's development notices stay out of the test output.
    if (std::string failed = peer_.spawn(
            {(fs::path(QS_TEST_PEERS_DIR) / "oidc_peer.mjs").string(), "--redirect", std::string(kRedirect)},
            /*quietStderr=*/true);
        !failed.empty()) {
      return failed;
    }
    std::optional<bj::object> listening = next();
    if (!listening || listening->at("event").as_string() != "listening") return "the peer did not start listening";
    issuer_ = std::string(listening->at("issuer").as_string());
    return {};
  }

  [[nodiscard]] const std::string& issuer() const { return issuer_; }

  // Plays the browser for the authorisation URL: the code and state the
  // provider redirects with, or the peer's error text.
  Result<std::pair<std::string, std::string>> authorize(const std::string& url) {
    if (!peer_.writeLine(R"({"authorize":)" + json::quoteString(url, false) + "}")) return fail("write failed");
    std::optional<bj::object> ev = next();
    if (!ev) return fail("the peer did not answer");
    if (ev->at("event").as_string() != "code") return fail(std::string(ev->at("message").as_string()));
    return std::pair<std::string, std::string>(std::string(ev->at("code").as_string()),
                                               std::string(ev->at("state").as_string()));
  }

 private:
  // The next event line, or none when the peer ends or stays silent for
  // 30 s (the bound only keeps a broken peer from hanging the test).
  std::optional<bj::object> next() {
    while (std::optional<std::string> line = peer_.nextLine(std::chrono::seconds(30))) {
      Result<bj::value> v = json::parse(*line);
      if (!v || !v->is_object()) continue;
      if (v->as_object().at("event").as_string() == "server_error") continue;
      return v->as_object();
    }
    return std::nullopt;
  }

  osutils::testing::NodePeer peer_;
  std::string issuer_;
};

class OidcPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!OidcPeer::unavailable().empty()) return;
    peer = new OidcPeer();
    startError = new std::string(peer->start());
  }
  static void TearDownTestSuite() {
    delete peer;
    delete startError;
    peer = nullptr;
    startError = nullptr;
  }

  void SetUp() override {
    if (std::string why = OidcPeer::unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (*startError == OidcPeer::kNoNode) GTEST_SKIP() << *startError;
    ASSERT_EQ(*startError, "");
  }

  // The "oidc" provider configured as an auth collection would configure
  // it for one of the peer's clients.
  static std::unique_ptr<Provider> provider(const std::string& client, bool userInfo, std::string issuers = "") {
    ProviderConfig config;
    config.Name = "oidc";
    config.ClientId = client;
    config.ClientSecret = client + "-secret";
    config.AuthURL = peer->issuer() + "/auth";
    config.TokenURL = peer->issuer() + "/token";
    if (userInfo) config.UserInfoURL = peer->issuer() + "/me";
    config.Extra = Any::Map{{"jwksURL", Any(peer->issuer() + "/jwks")},
                            {"issuers", Any(issuers.empty() ? peer->issuer() : issuers)}};
    auto p = InitProvider(config);
    EXPECT_TRUE(p) << p.error().message();
    (*p)->SetRedirectURL(std::string(kRedirect));
    (*p)->SetContext(CallContext::withTimeout(std::chrono::seconds(30)));
    return std::move(*p);
  }

  // The sign-in up to the token: authorisation URL with state and PKCE,
  // the browser's round, the code exchange with the verifier.
  static Result<Token> signIn(const Provider& p, std::string verifier = "") {
    const std::string state = NewOAuth2State();
    const std::string realVerifier = NewPKCEVerifier();
    QS_ASSIGN_OR_RETURN(auto codeAndState, peer->authorize(p.BuildAuthURL(state, PKCEAuthParams(realVerifier))));
    if (codeAndState.second != state) return fail("the state came back changed");
    return p.FetchToken(codeAndState.first, PKCETokenParams(verifier.empty() ? realVerifier : verifier));
  }

  static inline OidcPeer* peer = nullptr;
  static inline std::string* startError = nullptr;
};

// Each signing method of the id_token, and both ways of presenting the
// client credentials (es-client accepts only form fields).
TEST_F(OidcPeerTest, SignsInWithTheVerifiedIdToken) {
  for (const std::string client : {"rs-client", "es-client", "ed-client"}) {
    SCOPED_TRACE(client);
    auto p = provider(client, false);
    ASSERT_TRUE(p);
    auto token = signIn(*p);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_TRUE(token->Expiry);
    ASSERT_NE(token->Extra("id_token"), nullptr);

    auto user = p->FetchAuthUser(*token);
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(user->Id, "alice");
    EXPECT_EQ(user->Name, "Alice Example");
    EXPECT_EQ(user->Username, "alice");
    EXPECT_EQ(user->AvatarURL, "https://img.example.com/alice.png");
    EXPECT_EQ(user->Email, "alice@example.com");
    EXPECT_TRUE(user->EmailVerified);
    EXPECT_EQ(user->AccessToken, token->AccessToken);
    EXPECT_FALSE(user->Expiry.IsZero());
    // The claims are the profile.
    EXPECT_EQ(user->RawUser.at("aud"), Any(client));
    EXPECT_EQ(user->RawUser.at("iss"), Any(peer->issuer()));
  }
}

TEST_F(OidcPeerTest, ReadsTheUserInfoEndpoint) {
  auto p = provider("rs-client", true);
  auto token = signIn(*p);
  ASSERT_TRUE(token) << token.error().message();
  auto user = p->FetchAuthUser(*token);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->Id, "alice");
  EXPECT_EQ(user->Email, "alice@example.com");
  EXPECT_TRUE(user->EmailVerified);
  // The user info answer carries no token claims.
  EXPECT_FALSE(user->RawUser.contains("aud"));
}

TEST_F(OidcPeerTest, RefusesAWrongVerifierAndAnotherIssuer) {
  auto p = provider("rs-client", false);
  auto token = signIn(*p, std::string(43, 'x'));
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().message().starts_with(R"(oauth2: "invalid_grant")")) << token.error().message();
  EXPECT_EQ(token.error().message().find("rs-client-secret"), std::string::npos);

  auto strict = provider("rs-client", false, "https://other.example.com");
  token = signIn(*strict);
  ASSERT_TRUE(token) << token.error().message();
  auto user = strict->FetchAuthUser(*token);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().message(),
            "iss must be one of [https://other.example.com], got \"" + peer->issuer() + "\"");
}

}  // namespace
}  // namespace qs::auth
