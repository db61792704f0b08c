// The OAuth2 sign-in end to end against a provider played by a loopback
// HTTP server (token and profile endpoints of an OpenID-style provider),
// the providers of the auth-methods answer, and the avatar download's
// guards.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/record_auth_oauth2.h"
#include "framework/apis/record_auth_verification_test_support.h"
#include "framework/core/external_auth.h"
#include "framework/tools/auth/auth_test_server.h"

namespace qs::apis {
namespace {

using auth::testing::TestServer;
using testing::MailFlowTest;

// Fixture for the sign-in tests: one TestServer plays the provider, and SetUp points the users
// collection's "oidc" entry at it. A test changes what the provider answers through setProfile or
// provider.on, then signs in and checks both the HTTP answer and the stored records and links.
class OAuth2SignInTest : public MailFlowTest {
 protected:
  void SetUp() override {
    MailFlowTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the setup would go on with a half-built app.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(provider.listening());
    provider.on("/token", TestServer::Response(200, R"({"access_token":"at-1","token_type":"Bearer","expires_in":3600})"));
    setProfile("u-1", "ann@example.com", true);
    // The endpoints are built from the running server's address, so the collection can be edited
    // only once the server listens.
    editCollection("users", [&](core::Collection& c) {
      c.OAuth2.Enabled = true;
      core::OAuth2ProviderConfig oidc;
      oidc.Name = "oidc";
      oidc.ClientId = "client-1";
      oidc.ClientSecret = "secret-1";
      oidc.AuthURL = provider.url("/authorize");
      oidc.TokenURL = provider.url("/token");
      oidc.UserInfoURL = provider.url("/userinfo");
      c.OAuth2.Providers = {oidc};
      c.AuthAlert.Enabled = false;
    });
    buildWithGuardedRoute();
  }

  // Replaces the provider's profile reply for the sign-ins that follow. The sub is the provider's
  // id for the user and ends up in the link. The picture points at the same loopback server, so
  // creating a record from this profile also meets the avatar guard.
  void setProfile(const std::string& sub, const std::string& email, bool verified) {
    boost::json::object profile{{"sub", sub},
                                {"name", "Ann Provider"},
                                {"email", email},
                                {"email_verified", verified},
                                {"picture", provider.url("/avatar.png")}};
    provider.on("/userinfo", TestServer::Response(200, boost::json::serialize(profile)));
  }

  // The extra text is spliced in raw before the closing brace, so it must be empty or start with a
  // comma, as in ,"createData":{...}. A token sends the request as an already signed-in record.
  testing::Response signInWithOAuth2(const std::string& extra = "", const std::string& token = "") {
    return post("users", "auth-with-oauth2",
                R"({"provider":"oidc","code":"code-1","codeVerifier":"verifier-1","redirectURL":"https://app.example/cb")" +
                    extra + "}",
                token);
  }

  // A failed lookup is recorded as a test failure and gives an empty list, so a caller that
  // expects no links cannot pass on an error.
  std::vector<std::shared_ptr<core::ExternalAuth>> linksOf(const core::RecordPtr& record) {
    auto links = app->FindAllExternalAuthsByRecord(*record);
    EXPECT_TRUE(links) << links.error().message();
    return links ? *links : std::vector<std::shared_ptr<core::ExternalAuth>>{};
  }

  // Null stands for a missing record and for a failed lookup alike, so callers assert on the
  // result before they use it.
  core::RecordPtr recordByEmail(std::string_view email) {
    auto r = app->FindAuthRecordByEmail(collection("users"), email);
    return r ? *r : nullptr;
  }

  TestServer provider;
};

TEST_F(OAuth2SignInTest, AFirstSignInCreatesVerifiesAndLinksARecord) {
  auto res = signInWithOAuth2();
  ASSERT_EQ(res.code, 200) << res.body;
  auto doc = parsed(res);
  const auto& body = doc.as_object();
  const auto& meta = body.at("meta").as_object();
  EXPECT_TRUE(meta.at("isNew").as_bool());
  EXPECT_EQ(meta.at("id").as_string(), "u-1");
  EXPECT_EQ(meta.at("email").as_string(), "ann@example.com");
  EXPECT_EQ(meta.at("avatarUrl"), meta.at("avatarURL"));
  EXPECT_EQ(meta.size(), 11u) << "the ten keys of the user and isNew";
  EXPECT_TRUE(tokenWorks(tokenIn(res)));

  auto created = recordByEmail("ann@example.com");
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->Verified());
  EXPECT_EQ(created->GetString("name"), "Ann Provider");
  EXPECT_EQ(created->GetString("avatar"), "") << "an avatar on a loopback address is never fetched";
  // Together with the 200 above, this shows that a refused avatar costs the record only its
  // picture: no request went out and the sign-in still succeeded.
  EXPECT_TRUE(provider.requestsTo("/avatar.png").empty());
  auto links = linksOf(created);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]->Provider(), "oidc");
  EXPECT_EQ(links[0]->ProviderId(), "u-1");

  // Read before the second sign-in below, which would add a token request of its own. The two
  // finds check that the client's code and PKCE verifier are passed on to the provider unchanged.
  auto tokenRequests = provider.requestsTo("/token");
  ASSERT_EQ(tokenRequests.size(), 1u);
  EXPECT_NE(tokenRequests[0].body.find("code_verifier=verifier-1"), std::string::npos) << tokenRequests[0].body;
  EXPECT_NE(tokenRequests[0].body.find("code=code-1"), std::string::npos);

  // The same provider user again: the link stored by the first sign-in leads back to the record,
  // so nothing is created and the link count stays at one.
  res = signInWithOAuth2();
  ASSERT_EQ(res.code, 200) << res.body;
  EXPECT_FALSE(parsed(res).as_object().at("meta").as_object().at("isNew").as_bool());
  EXPECT_EQ(linksOf(created).size(), 1u);
}

TEST_F(OAuth2SignInTest, TheAvatarOfAnAllowedHostIsStoredWithTheNewRecord) {
  // Without this policy the loopback address would be refused, as in the test above, and no avatar
  // would be stored.
  setAvatarAddressPolicy([](std::string_view ip) { return ip == "127.0.0.1"; });
  // The signature and a 1x1 header: enough for the type sniffing the avatar passes through.
  const std::string png =
      std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  // The body keeps its 33 bytes because png was built with an explicit length: 8 of signature, 4
  // of chunk length, 4 of type, 13 of header data and 4 of checksum. Built from the bare literal
  // it would stop at the first NUL, after 8.
  provider.on("/avatar.png", TestServer::Response(200, png, "image/png"));
  auto res = signInWithOAuth2();
  // The policy outlives the fixture, so it is reset before the first ASSERT after the sign-in; a
  // failure there returns at once and would leave loopback allowed for later tests.
  setAvatarAddressPolicy({});
  ASSERT_EQ(res.code, 200) << res.body;
  auto created = recordByEmail("ann@example.com");
  ASSERT_TRUE(created);
  const std::string stored = created->GetString("avatar");
  EXPECT_TRUE(stored.starts_with("avatar_")) << stored;
  EXPECT_TRUE(stored.ends_with(".png")) << stored;
}

TEST_F(OAuth2SignInTest, AnAddressMatchLinksOnlyWhenTheProviderVerifiedIt) {
  auto ann = createAuthRecord("users", "ann@example.com");
  // The record is verified beforehand, so the match below only adds a link; the takeover of an
  // unverified record has its own test.
  ann->SetVerified(true);
  ASSERT_TRUE(app->Save(ann));

  // This provider passes on no address it did not verify: the sign-in
  // tries a record of its own, which the collection refuses without one.
  setProfile("u-1", "ann@example.com", false);
  auto res = signInWithOAuth2();
  EXPECT_EQ(res.code, 400) << res.body;
  EXPECT_EQ(fieldErrorCode(res, "email"), "validation_required");
  EXPECT_TRUE(linksOf(ann).empty());

  // Now the same address comes with the provider's word for it, under another provider id, and the
  // existing record is linked instead of a new one being tried.
  setProfile("u-2", "ann@example.com", true);
  res = signInWithOAuth2();
  ASSERT_EQ(res.code, 200) << res.body;
  EXPECT_FALSE(parsed(res).as_object().at("meta").as_object().at("isNew").as_bool());
  EXPECT_EQ(linksOf(ann).size(), 1u);
}

TEST_F(OAuth2SignInTest, AnUnverifiedAddressMatchingARecordIsRefused) {
  // A provider that passes on addresses as its users typed them.
  auto ann = createAuthRecord("users", "ann@example.com");
  ann->SetVerified(true);
  ASSERT_TRUE(app->Save(ann));
  editCollection("users", [&](core::Collection& c) {
    core::OAuth2ProviderConfig box;
    box.Name = "box";
    box.ClientId = "client-2";
    box.ClientSecret = "secret-2";
    box.AuthURL = provider.url("/authorize");
    box.TokenURL = provider.url("/token");
    box.UserInfoURL = provider.url("/box-user");
    c.OAuth2.Providers.push_back(box);
  });
  // The login field carries Ann's address while the provider's user is b-1, and nothing in the
  // reply says the address was verified.
  provider.on("/box-user", TestServer::Response(
                               200, R"({"id":"b-1","name":"Mallory","login":"ann@example.com","status":"active"})"));
  // Taken before the attempt, so that its still working afterwards shows the refusal did not end
  // Ann's sessions.
  const std::string before = tokenOf(ann);
  auto res = post("users", "auth-with-oauth2", R"({"provider":"box","code":"code-2"})");
  EXPECT_EQ(res.code, 400) << res.body;
  EXPECT_EQ(messageOf(res), "Failed to authenticate.");
  EXPECT_TRUE(linksOf(ann).empty()) << "nothing linked";
  EXPECT_TRUE(tokenWorks(before)) << "nothing changed";
}

// Unlike the verified record in the linking test, this one never had its address proven, so
// whoever set its password may not own the address. The provider's proof therefore verifies the
// record, replaces the password and ends the earlier tokens.
TEST_F(OAuth2SignInTest, AVerifiedMatchTakesOverAnUnverifiedRecord) {
  auto ann = createAuthRecord("users", "ann@example.com");
  const std::string before = tokenOf(ann);
  auto res = signInWithOAuth2();
  ASSERT_EQ(res.code, 200) << res.body;
  EXPECT_FALSE(parsed(res).as_object().at("meta").as_object().at("isNew").as_bool());
  // The sign-in changed the stored row, not the copy held here, so the checks need a fresh read.
  auto fresh = reload(ann);
  EXPECT_TRUE(fresh->Verified());
  EXPECT_FALSE(fresh->ValidatePassword("1234567890")) << "the unproven password goes";
  EXPECT_FALSE(tokenWorks(before));
  EXPECT_EQ(linksOf(ann).size(), 1u);
}

// With a valid token the link goes to the record that token belongs to: the provider's address is
// neither Bob's nor verified, and it still plays no part in the choice.
TEST_F(OAuth2SignInTest, TheSignedInRecordGetsTheLinkWhateverTheAddress) {
  auto bob = createAuthRecord("users", "bob@example.com");
  setProfile("u-9", "someone-else@example.com", false);
  auto res = signInWithOAuth2("", tokenOf(bob));
  ASSERT_EQ(res.code, 200) << res.body;
  auto links = linksOf(bob);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]->ProviderId(), "u-9");
  EXPECT_TRUE(reload(bob)->ValidatePassword("1234567890")) << "the signed-in record keeps its password";
}

TEST_F(OAuth2SignInTest, CreateDataWithAnotherAddressStaysUnverified) {
  auto res = signInWithOAuth2(R"(,"createData":{"email":"chosen@example.com"})");
  ASSERT_EQ(res.code, 200) << res.body;
  auto created = recordByEmail("chosen@example.com");
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->Verified());
}

// The auth rule is asked inside the sign-in's transaction: a refused
// sign-in leaves no account, no link and no change to a found record.
TEST_F(OAuth2SignInTest, ASignInTheAuthRuleRefusesStoresNothing) {
  // A new record takes its name from the profile, "Ann Provider", so the rule can refuse it only
  // once the record has been filled in. That makes the refusal come late enough to test the
  // rollback.
  editCollection("users", [](core::Collection& c) { c.AuthRule = "name != 'Ann Provider'"; });
  // Gives accounts and links as one text: if it read 3/0 before, an account and link left behind
  // would make it 4/1.
  auto counts = [&] {
    auto db = app->DB();
    const auto n = [&](const char* sql) {
      auto v = (*db)->NewQuery(sql).Scalar();
      return v ? v->toText() : std::string("?");
    };
    return n("SELECT count(*) FROM users") + "/" + n("SELECT count(*) FROM _externalAuths");
  };
  const std::string before = counts();
  // The second body names the provider's address in another case, so the rollback is checked with
  // client-supplied data too.
  for (const char* extra : {"", R"(,"createData":{"email":"ANN@example.com"})"}) {
    SCOPED_TRACE(extra);
    auto res = signInWithOAuth2(extra);
    EXPECT_EQ(res.code, 403) << res.body;
    EXPECT_EQ(messageOf(res), "The request doesn't satisfy the collection requirements to authenticate.");
    EXPECT_EQ(counts(), before);
  }

  // An existing unverified record the provider would take over stays as
  // it was: password, token key, no link.
  auto ann = createAuthRecord("users", "ann@example.com");
  // The rule holds for Ann as stored but no longer once the takeover marks her verified. The 403
  // thus shows that the rule judges the changed record, and the checks below that the change was
  // undone.
  editCollection("users", [](core::Collection& c) { c.AuthRule = "verified = false"; });
  auto res = signInWithOAuth2();
  EXPECT_EQ(res.code, 403) << res.body;
  auto fresh = reload(ann);
  EXPECT_FALSE(fresh->Verified());
  EXPECT_TRUE(fresh->ValidatePassword("1234567890"));
  EXPECT_EQ(fresh->TokenKey(), ann->TokenKey());
  EXPECT_TRUE(linksOf(ann).empty());
}

// The refusals come in three groups: bad input from the table, then a provider that rejects the
// code, then a collection with OAuth2 switched off. Each later step changes the shared setup, so
// their order matters.
TEST_F(OAuth2SignInTest, RefusedSignIns) {
  struct Case {
    const char* name;
    std::string collection;
    std::string body;
    int code;
    const char* message;
  } cases[] = {
      {"unknown provider", "users", R"({"provider":"github","code":"c"})", 400,
       "An error occurred while loading the submitted data."},
      {"no code", "users", R"({"provider":"oidc"})", 400, "An error occurred while loading the submitted data."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = post(c.collection, "auth-with-oauth2", c.body);
    EXPECT_EQ(res.code, c.code) << res.body;
    EXPECT_EQ(messageOf(res), c.message);
  }

  // This reply stays in place for the rest of the test.
  provider.on("/token", TestServer::Response(400, R"({"error":"invalid_grant"})"));
  auto res = signInWithOAuth2();
  EXPECT_EQ(res.code, 400);
  EXPECT_EQ(messageOf(res), "Failed to fetch OAuth2 token.");

  // The provider would still reject the code here, so getting 403 instead of the token error shows
  // that the collection's switch is checked before any exchange.
  editCollection("users", [](core::Collection& c) { c.OAuth2.Enabled = false; });
  res = signInWithOAuth2();
  EXPECT_EQ(res.code, 403);
  EXPECT_EQ(messageOf(res), "The collection is not configured to allow OAuth2 authentication.");
}

TEST_F(OAuth2SignInTest, TheAuthMethodsListTheProvider) {
  auto first = send("GET", "/api/collections/users/auth-methods");
  auto second = send("GET", "/api/collections/users/auth-methods");
  ASSERT_EQ(first.code, 200) << first.body;
  auto doc = parsed(first);
  const auto& body = doc.as_object();
  ASSERT_TRUE(body.at("oauth2").as_object().at("enabled").as_bool());
  const auto& providers = body.at("oauth2").as_object().at("providers").as_array();
  ASSERT_EQ(providers.size(), 1u);
  const auto& entry = providers[0].as_object();
  std::vector<std::string> keys;
  for (const auto& kv : entry) keys.emplace_back(kv.key());
  // Comparing vectors pins the order of the keys as well as their names, since the JSON object is
  // walked in insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "displayName", "logo", "state", "authURL", "authUrl",
                                            "codeVerifier", "codeChallenge", "codeChallengeMethod"}));
  EXPECT_EQ(entry.at("name").as_string(), "oidc");
  EXPECT_EQ(entry.at("state").as_string().size(), 30u);
  // PKCE allows verifiers of 43 to 128 characters, so this is the shortest valid length.
  EXPECT_EQ(entry.at("codeVerifier").as_string().size(), 43u);
  EXPECT_EQ(entry.at("codeChallengeMethod").as_string(), "S256");
  const std::string url(entry.at("authURL").as_string());
  EXPECT_EQ(url, std::string(entry.at("authUrl").as_string()));
  // A match at position 0 is the only one rfind can give here, which makes this a prefix check.
  EXPECT_EQ(url.rfind(provider.url("/authorize?"), 0), 0u) << url;
  // The redirect address is left empty and last, so a client can complete the URL by appending its
  // own escaped address.
  EXPECT_TRUE(url.ends_with("&redirect_uri=")) << url;
  EXPECT_NE(url.find("code_challenge=" + std::string(entry.at("codeChallenge").as_string())), std::string::npos);
  EXPECT_NE(url.find("state=" + std::string(entry.at("state").as_string())), std::string::npos);

  // The older authProviders list repeats the provider, but with an empty logo where the current
  // list has one.
  const auto& legacy = body.at("authProviders").as_array();
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_EQ(legacy[0].as_object().at("logo").as_string(), "");
  EXPECT_FALSE(entry.at("logo").as_string().empty());

  EXPECT_NE(parsed(second).as_object().at("oauth2").as_object().at("providers").as_array()[0].as_object().at("state"),
            entry.at("state"))
      << "a fresh state for every listing";
}

// --- the avatar download ---------------------------------------------------------------

class AvatarDownloadTest : public ::testing::Test {
 protected:
  // Runs even after a fatal failure in the test body, so an allowed address never leaks into the
  // next test.
  void TearDown() override { setAvatarAddressPolicy({}); }

  // Avatars served from loopback, which only this policy lets through.
  static void allowOnly(std::string ip) {
    // The address is captured by value because the policy is called long after this function has
    // returned.
    setAvatarAddressPolicy([ip](std::string_view seen) { return seen == ip; });
  }

  TestServer server;
};

TEST_F(AvatarDownloadTest, RefusedAddresses) {
  struct Case {
    const char* ip;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", false},      {"127.8.9.10", false},     {"0.0.0.0", false},        {"10.1.2.3", false},
      {"172.16.0.1", false},     {"172.31.255.255", false}, {"172.32.0.1", true},      {"192.168.1.1", false},
      {"100.64.0.1", false},     {"100.127.255.254", false}, {"100.128.0.1", true},    {"169.254.169.254", false},
      {"224.0.0.251", false},    {"239.1.2.3", false},      {"255.255.255.255", false}, {"93.184.216.34", true},
      {"::1", false},            {"::", false},             {"fc00::1", false},        {"fd12:3456::1", false},
      {"fe80::1", false},        {"ff02::1", false},        {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", false},
      {"::ffff:93.184.216.34", true}, {"2606:4700::1111", true}, {"not-an-ip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAllowedAvatarAddress(c.ip), c.allowed) << c.ip;
}

TEST_F(AvatarDownloadTest, LoopbackIsRefusedBeforeAnythingIsSent) {
  // The path would answer with a good image, so the empty request list below proves that the
  // address was refused before connecting, not that the download failed.
  server.on("/a.png", TestServer::Response(200, "png-bytes", "image/png"));
  auto file = safeFileFromURL(std::chrono::seconds(5), server.url("/a.png"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "address \"127.0.0.1\" is invalid or resolve to disallowed IP");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AvatarDownloadTest, RedirectsAreCheckedAsWell) {
  allowOnly("127.0.0.1");
  TestServer::Response moved(302, "");
  // Same port but another loopback address: the policy lets the first request through and must be
  // asked again for the redirect's target, which the error then names.
  moved.headers.emplace_back("Location", "http://127.0.0.2:" + std::to_string(server.port()) + "/b.png");
  server.on("/a.png", moved);
  auto file = safeFileFromURL(std::chrono::seconds(5), server.url("/a.png"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "address \"127.0.0.2\" is invalid or resolve to disallowed IP");
}

// A host that redirects forever is given up after a few hops instead of
// being followed until the timeout.
TEST_F(AvatarDownloadTest, RedirectsAreFollowedOnlyAFewTimes) {
  allowOnly("127.0.0.1");
  TestServer::Response loop(302, "");
  loop.headers.emplace_back("Location", server.url("/loop.png"));
  server.on("/loop.png", loop);
  auto file = safeFileFromURL(std::chrono::seconds(5), server.url("/loop.png"));
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().message().starts_with("avatar download: ")) << file.error().message();
  // The first request is not a redirect, hence the one on top of the limit.
  EXPECT_EQ(server.requestsTo("/loop.png").size(), static_cast<size_t>(kMaxAvatarRedirects) + 1);
}

TEST_F(AvatarDownloadTest, DownloadsWithinTheLimits) {
  allowOnly("127.0.0.1");
  // The trailing slash is deliberate: the file name must come from the last segment that isn't
  // empty, giving me.png.
  server.on("/img/me.png/", TestServer::Response(200, "png-bytes", "image/png"));
  server.on("/empty.png", TestServer::Response(200, "", "image/png"));
  server.on("/missing.png", TestServer::Response(404, "nope", "text/plain"));
  // One byte over the limit: 33554433 bytes against the 33554432 named in the error.
  server.on("/huge.png", TestServer::Response(200, std::string(kMaxAvatarBytes + 1, 'x'), "image/png"));

  auto file = safeFileFromURL(std::chrono::seconds(5), server.url("/img/me.png/"));
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ((*file)->OriginalName, "me.png");
  // The length of "png-bytes".
  EXPECT_EQ((*file)->Size, 9);

  struct Case {
    const char* path;
    std::string error;
  } cases[] = {
      {"/empty.png", "cannot create an empty file"},
      {"/missing.png", "failed to download url " + server.url("/missing.png") + " (404)"},
      {"/huge.png", "the avatar at " + server.url("/huge.png") + " is larger than 33554432 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A longer timeout than elsewhere, as the oversized case moves some 32 MiB and must fail on
    // its size, not on time.
    auto refused = safeFileFromURL(std::chrono::seconds(20), server.url(c.path));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.error);
  }
}

}  // namespace
}  // namespace qs::apis
