/*
 * Tests how the providers turn profile answers into AuthUsers, using a local fake server in place
 * of the real endpoints. A table of profiles runs through fetchUser, which points one provider at
 * the server and hands it a ready-made token. Further tests cover the permissions Instagram takes
 * from the token, a full sign-in with code exchange, the exact profile requests, and the errors of
 * a failing endpoint.
 */
#include <gtest/gtest.h>

#include "framework/tools/auth/auth_test_server.h"
#include "framework/tools/auth/provider.h"
#include "framework/tools/auth/providers.h"
#include "framework/tools/json/json.h"

namespace qs::auth {
namespace {

using testing::TestServer;

// The fields expected in the AuthUser. The defaults, empty texts and false, are what a refusal
// case passes as {}, since its Want is not looked at.
struct Want {
  std::string id, name, username, avatar, email;
  bool verified = false;
};

// One row of the mapping table: what the server answers, what the token carries, and the user or
// error that must come out. The constructor's default for wantError lets a success row end with
// its Want.
struct MappingCase {
  MappingCase(std::string label, std::string provider, std::string profile,
              std::map<std::string, TestServer::Response> more, Any::Map tokenRaw, Want want, std::string wantError = "")
      : label(std::move(label)),
        provider(std::move(provider)),
        profile(std::move(profile)),
        more(std::move(more)),
        tokenRaw(std::move(tokenRaw)),
        want(std::move(want)),
        wantError(std::move(wantError)) {}

  std::string label;
  std::string provider;
  std::string profile;  // the answer of the profile URL
  std::map<std::string, TestServer::Response> more;  // other routes ("/profile/emails", "/emails")
  // Becomes Token::Raw, the extra fields of a token answer; the VK row puts its e-mail here.
  Any::Map tokenRaw;
  Want want;
  std::string wantError;  // when set, the user is refused with this text (prefix)
};

// Wraps a body as a 200 answer, leaving the response's other settings at their defaults.
TestServer::Response json200(std::string body) { return TestServer::Response{200, std::move(body)}; }

// One provider against the fake server: profile at /profile, the Gitee
// e-mail list at /emails.
Result<AuthUser> fetchUser(TestServer& server, const MappingCase& c) {
  // The profile itself is served with status 200 in all rows; other statuses are used just for the
  // routes in "more".
  server.on("/profile", json200(c.profile));
  for (const auto& [path, res] : c.more) server.on(path, res);
  // An unknown provider name returns here as an error. A success row then fails on its missing
  // user, and a refusal row on its message prefix.
  QS_ASSIGN_OR_RETURN(std::unique_ptr<Provider> p, NewProviderByName(c.provider));
  p->SetClientId("cid");
  // The e-mail lists of providers such as GitHub, GitLab's neighbour Gitea and Bitbucket are
  // expected below this address, which is why the rows register "/profile/emails".
  p->SetUserInfoURL(server.url("/profile"));
  // SetEmailsURL belongs to Gitee and not to Provider, hence the cast. For other providers it
  // gives null and the step is skipped; without it a Gitee row would ask the real endpoint for the
  // list.
  if (auto* gitee = dynamic_cast<Gitee*>(p.get())) gitee->SetEmailsURL(server.url("/emails"));
  // The token is filled by hand, so no code exchange takes place. Expiry is left alone and must
  // show up as the zero time in the user.
  Token token;
  token.AccessToken = "at";
  token.RefreshToken = "rt";
  token.Raw = c.tokenRaw;
  return p->FetchAuthUser(token);
}

// Profiles that differ in how they map: name fields, numeric ids,
// confirmed-at dates, e-mail lists, verification flags and refusals.
TEST(ProviderMapping, ProfilesIntoAuthUsers) {
  // Shared by three rows, so that they differ only in the answer of the e-mail list.
  const std::string githubProfile = R"({"id":123,"login":"octo","name":"Octo Cat","avatar_url":"https://a.test/o"})";
  // Columns follow the constructor: label, provider, profile, other routes, token extras, wanted
  // user, wanted error. In the first row "old@test" is primary but unverified and "alt@test"
  // verified but not primary, so "me@test", with both flags, is chosen. A 403 for that list gives
  // a user without e-mail, but a 500 with an object body is an error, because the body is decoded
  // and is not a list. For Discord, discriminator "1234" gives the name "dis#1234", while "0"
  // gives "dis".
  const std::vector<MappingCase> cases = {
      {"github: numeric id, verified primary from the list", "github", githubProfile,
       {{"/profile/emails", json200(R"([{"email":"old@test","verified":false,"primary":true},
                                        {"email":"alt@test","verified":true,"primary":false},
                                        {"email":"me@test","verified":true,"primary":true}])")}},
       {}, {"123", "Octo Cat", "octo", "https://a.test/o", "me@test", true}},
      {"github: keys matched without regard to case", "github", R"({"ID":7,"LOGIN":"x","Name":"N"})",
       {{"/profile/emails", json200("[]")}}, {}, {"7", "N", "x", "", "", false}},
      {"github: a refused e-mail list signs in without e-mail", "github", githubProfile,
       {{"/profile/emails", {403, R"({"message":"forbidden"})"}}}, {},
       {"123", "Octo Cat", "octo", "https://a.test/o", "", false}},
      {"github: a failing e-mail list with an object body", "github", githubProfile,
       {{"/profile/emails", {500, R"({"message":"boom"})"}}}, {}, {},
       "json: cannot unmarshal object into field (list) of type list"},
      {"github: a fractional id does not decode", "github", R"({"id":1.5})", {}, {}, {},
       "json: cannot unmarshal number into field id of type int64"},
      {"gitea: inactive account", "gitea", R"({"id":1,"login":"g","active":false})", {}, {}, {},
       "user account is not active"},
      {"gitea: list errors are wrapped", "gitea", R"({"id":1,"login":"g","active":true})",
       {{"/profile/emails", {500, "{}"}}}, {}, {}, "failed to fetch primary email: json: cannot unmarshal object"},
      {"gitlab: confirmed e-mail", "gitlab",
       R"({"id":9,"name":"L","username":"lab","email":"l@test","confirmed_at":"2021-03-04T05:06:07.123Z"})", {}, {},
       {"9", "L", "lab", "", "l@test", true}},
      {"gitlab: confirmed_at null", "gitlab", R"({"id":9,"email":"l@test","confirmed_at":null})", {}, {},
       {"9", "", "", "", "", false}},
      {"gitlab: confirmed_at the zero time", "gitlab",
       R"({"id":9,"email":"l@test","confirmed_at":"0001-01-01T00:00:00Z"})", {}, {}, {"9", "", "", "", "", false}},
      {"gitlab: confirmed_at unreadable", "gitlab", R"({"id":9,"email":"l@test","confirmed_at":"yesterday"})", {},
       {}, {"9", "", "", "", "", false}},
      {"google: verified", "google",
       R"({"sub":"g1","name":"Gee","picture":"https://p.test/g","email":"g@test","email_verified":true})", {}, {},
       {"g1", "Gee", "", "https://p.test/g", "g@test", true}},
      {"google: unverified", "google", R"({"sub":"g1","email":"g@test","email_verified":false})", {}, {},
       {"g1", "", "", "", "", false}},
      {"google: a text flag does not decode", "google", R"({"sub":"g1","email":"g@test","email_verified":"true"})",
       {}, {}, {}, "json: cannot unmarshal string into field email_verified of type bool"},
      {"discord: global name, avatar on the image host", "discord",
       R"({"id":"42","username":"dis","discriminator":"0","global_name":"Dee","avatar":"abc","email":"d@test","verified":true})",
       {}, {}, {"42", "Dee", "dis", "https://cdn.discordapp.com/avatars/42/abc.png", "d@test", true}},
      {"discord: discriminator 0", "discord", R"({"id":"42","username":"dis","discriminator":"0","email":"d@test"})",
       {}, {}, {"42", "dis", "dis", "", "", false}},
      {"discord: four-digit discriminator", "discord", R"({"id":"42","username":"dis","discriminator":"1234"})", {},
       {}, {"42", "dis#1234", "dis", "", "", false}},
      {"discord: no discriminator", "discord", R"({"id":"42","username":"dis","discriminator":""})", {}, {},
       {"42", "dis", "dis", "", "", false}},
      {"strava: id 0 and empty names", "strava", R"({"id":0,"firstname":"","lastname":""})", {}, {},
       {"", " ", "", "", "", false}},
      {"strava: full athlete", "strava", R"({"id":77,"firstname":"Ann","lastname":"Lee","username":"al","profile":"p"})",
       {}, {}, {"77", "Ann Lee", "al", "p", "", false}},
      {"vk: trimmed name, e-mail from the token answer", "vk",
       R"({"response":[{"id":5,"first_name":"Ivan","last_name":"","screen_name":"iv","photo_max":"https://vk.test/p"}]})",
       {}, {{"email", Any("iv@test")}}, {"5", "Ivan", "iv", "https://vk.test/p", "iv@test", false}},
      {"vk: no entry", "vk", R"({"response":[]})", {}, {}, {}, "missing response entry"},
      {"mailcow: username cut at @", "mailcow",
       R"({"id":"m1","full_name":"Mai","username":"mai@mail.test","email":"mai@mail.test","active":1})", {}, {},
       {"m1", "Mai", "mai", "", "mai@mail.test", false}},
      {"mailcow: username without @", "mailcow", R"({"id":"m1","username":"mai","active":1})", {}, {},
       {"m1", "", "mai", "", "", false}},
      {"mailcow: inactive", "mailcow", R"({"id":"m1","active":"1"})", {}, {}, {}, "the mailcow user is not active"},
      {"twitch: first entry", "twitch",
       R"({"data":[{"id":"t1","display_name":"Tee","login":"tee","email":"t@test","profile_image_url":"i"},{"id":"t2"}]})",
       {}, {}, {"t1", "Tee", "tee", "i", "t@test", false}},
      {"twitch: empty data", "twitch", R"({"data":[]})", {}, {}, {}, "failed to fetch AuthUser data"},
      {"spotify: no images", "spotify", R"({"id":"s1","display_name":"Es","images":[]})", {}, {},
       {"s1", "Es", "", "", "", false}},
      {"spotify: first image", "spotify", R"({"id":"s1","images":[{"url":"u1"},{"url":"u2"}]})", {}, {},
       {"s1", "", "", "u1", "", false}},
      {"box: inactive", "box", R"({"id":"b","login":"b@test","status":"inactive"})", {}, {}, {},
       R"(Box user account is not active (status: "inactive"))"},
      {"box: active, login taken as e-mail", "box", R"({"id":"b","name":"Bee","login":"b@test","status":"active"})",
       {}, {}, {"b", "Bee", "", "", "b@test", false}},
      {"kakao: both flags", "kakao",
       R"({"id":31,"properties":{"nickname":"kk","profile_image":"ki"},"kakao_account":{"email":"k@test","is_email_valid":true,"is_email_verified":true}})",
       {}, {}, {"31", "", "kk", "ki", "k@test", true}},
      {"kakao: not verified", "kakao",
       R"({"id":31,"kakao_account":{"email":"k@test","is_email_valid":true,"is_email_verified":false}})", {}, {},
       {"31", "", "", "", "", false}},
      {"yandex: avatar unless empty", "yandex",
       R"({"id":"y","real_name":"Ya","login":"ya","default_email":"y@test","default_avatar_id":"av1","is_avatar_empty":false})",
       {}, {}, {"y", "Ya", "ya", "https://avatars.yandex.net/get-yapic/av1/islands-200", "y@test", false}},
      {"yandex: empty avatar", "yandex", R"({"id":"y","is_avatar_empty":true})", {}, {}, {"y", "", "", "", "", false}},
      {"monday: disabled", "monday", R"({"data":{"me":{"id":"1","enabled":false}}})", {}, {}, {},
       "the monday.com user account is not enabled"},
      {"monday: verified", "monday",
       R"({"data":{"me":{"id":"1","enabled":true,"name":"Mo","email":"m@test","is_verified":true,"photo_small":"ph"}}})",
       {}, {}, {"1", "Mo", "", "ph", "m@test", true}},
      {"linear: inactive", "linear", R"({"data":{"viewer":{"id":"l","active":false}}})", {}, {}, {},
       "the Linear user account is not active"},
      {"bitbucket: confirmed primary from the list", "bitbucket",
       R"({"uuid":"{u}","display_name":"Bit","username":"bb","account_status":"active","links":{"avatar":{"href":"h"}}})",
       {{"/profile/emails",
         json200(R"({"values":[{"email":"x@test","is_primary":true,"is_confirmed":false},{"email":"b@test","is_primary":true,"is_confirmed":true}]})")}},
       {}, {"{u}", "Bit", "bb", "h", "b@test", true}},
      {"bitbucket: list refused", "bitbucket", R"({"uuid":"{u}","account_status":"active"})",
       {{"/profile/emails", {500, "<html>"}}}, {}, {"{u}", "", "", "", "", false}},
      {"bitbucket: inactive", "bitbucket", R"({"uuid":"{u}","account_status":"closed"})", {}, {}, {},
       "the Bitbucket user is not active"},
      {"gitee: well-formed profile e-mail", "gitee", R"({"id":3,"login":"ge","email":"ge@example.com"})", {}, {},
       {"3", "", "ge", "", "ge@example.com", false}},
      {"gitee: malformed profile e-mail falls back to the list", "gitee", R"({"id":3,"login":"ge","email":"nope"})",
       {{"/emails",
         json200(R"([{"email":"a@example.com","state":"unconfirmed","scope":["primary"]},{"email":"c@example.com","state":"confirmed","scope":["primary","commit"]}])")}},
       {}, {"3", "", "ge", "", "c@example.com", true}},
      {"gitee: undecodable list", "gitee", R"({"id":3,"email":""})", {{"/emails", json200("{oops")}}, {},
       {"3", "", "", "", "", false}},
      {"planningcenter: inactive", "planningcenter", R"({"data":{"id":"p","attributes":{"status":"pending"}}})", {},
       {}, {}, "the user is not active"},
      {"wakatime: public photo, confirmed e-mail", "wakatime",
       R"({"data":{"id":"w","display_name":"Wa","username":"wa","email":"w@test","is_email_confirmed":true,"photo":"ph","photo_public":true}})",
       {}, {}, {"w", "Wa", "wa", "ph", "w@test", true}},
      {"wakatime: private photo", "wakatime", R"({"data":{"id":"w","photo":"ph","photo_public":false}})", {}, {},
       {"w", "", "", "", "", false}},
      {"patreon: verified", "patreon",
       R"({"data":{"id":"pa","attributes":{"full_name":"Pat","vanity":"pv","email":"p@test","image_url":"pi","is_email_verified":true}}})",
       {}, {}, {"pa", "Pat", "pv", "pi", "p@test", true}},
      {"twitter: confirmed e-mail", "twitter",
       R"({"data":{"id":"x1","name":"Ex","username":"ex","profile_image_url":"xi","confirmed_email":"x@test"}})", {},
       {}, {"x1", "Ex", "ex", "xi", "x@test", true}},
      {"facebook: e-mail as given", "facebook",
       R"({"id":"f","name":"Fe","email":"f@test","picture":{"data":{"url":"fp"}}})", {}, {},
       {"f", "Fe", "", "fp", "f@test", false}},
      {"microsoft: the profile's mail", "microsoft", R"({"id":"ms","displayName":"Em","mail":"ms@test"})", {}, {},
       {"ms", "Em", "", "", "ms@test", false}},
      {"oidc: profile with a loosely true flag", "oidc",
       R"({"sub":"o","name":"Oh","preferred_username":"oh","picture":"op","email":"o@test","email_verified":"true"})",
       {}, {}, {"o", "Oh", "oh", "op", "o@test", true}},
      // How each provider says an address is verified decides whether a
      // sign-in may link an existing record by its e-mail: the unverified
      // side of every flag, and the providers whose address is never
      // vouched for.
      {"oidc: unverified address is dropped", "oidc", R"({"sub":"o","email":"o@test","email_verified":false})", {},
       {}, {"o", "", "", "", "", false}},
      {"oidc: no flag at all", "oidc", R"({"sub":"o","email":"o@test"})", {}, {}, {"o", "", "", "", "", false}},
      {"livechat: verified", "livechat",
       R"({"account_id":"lc","name":"Liv","avatar_url":"la","email":"lc@test","email_verified":true})", {}, {},
       {"lc", "Liv", "", "la", "lc@test", true}},
      {"livechat: unverified", "livechat", R"({"account_id":"lc","email":"lc@test","email_verified":false})", {}, {},
       {"lc", "", "", "", "", false}},
      {"patreon: unverified", "patreon",
       R"({"data":{"id":"pa","attributes":{"email":"p@test","is_email_verified":false}}})", {}, {},
       {"pa", "", "", "", "", false}},
      {"monday: unverified", "monday",
       R"({"data":{"me":{"id":"1","enabled":true,"email":"m@test","is_verified":false}}})", {}, {},
       {"1", "", "", "", "", false}},
      {"wakatime: unconfirmed", "wakatime", R"({"data":{"id":"w","email":"w@test","is_email_confirmed":false}})", {},
       {}, {"w", "", "", "", "", false}},
      {"twitter: no confirmed e-mail", "twitter", R"({"data":{"id":"x1","username":"ex"}})", {}, {},
       {"x1", "", "ex", "", "", false}},
      {"discord: unverified", "discord", R"({"id":"42","username":"dis","email":"d@test","verified":false})", {}, {},
       {"42", "dis", "dis", "", "", false}},
      {"notion: e-mail as given", "notion",
       R"({"bot":{"owner":{"user":{"id":"n","name":"No","avatar_url":"na","person":{"email":"n@test"}}}}})", {}, {},
       {"n", "No", "", "na", "n@test", false}},
      {"linear: active, e-mail as given", "linear",
       R"({"data":{"viewer":{"id":"l","name":"Li","displayName":"li","email":"l@test","avatarUrl":"lu","active":true}}})",
       {}, {}, {"l", "Li", "li", "lu", "l@test", false}},
      {"a profile that is a list", "github", R"([{"id":1}])", {}, {}, {},
       "json: cannot unmarshal array into a profile object"},
      {"a nested member of the wrong kind", "patreon", R"({"data":"oops"})", {}, {}, {},
       "json: cannot unmarshal string into field data of type object"},
  };
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new server for each row keeps the routes of one row from answering the next: a leftover
    // "/profile/emails" would hide a missing route.
    TestServer server;
    // A failed ASSERT returns from the whole test, so the remaining rows do not run; a failed
    // EXPECT lets them go on.
    ASSERT_TRUE(server.listening());
    Result<AuthUser> user = fetchUser(server, c);
    // A non-empty wantError selects the refusal path, and the continue keeps the code below from
    // reading a user that does not exist.
    if (!c.wantError.empty()) {
      ASSERT_FALSE(user) << "no error";
      // Comparing the start is enough and lets a row stop early: the Gitea row ends at "cannot
      // unmarshal object" and leaves the rest of the decoder's text open.
      EXPECT_TRUE(user.error().message().starts_with(c.wantError)) << user.error().message();
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() is read only when
    // there is an error.
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(user->Id, c.want.id);
    EXPECT_EQ(user->Name, c.want.name);
    EXPECT_EQ(user->Username, c.want.username);
    EXPECT_EQ(user->AvatarURL, c.want.avatar);
    // An empty wanted address is a real check: the row "google: unverified" has "g@test" in its
    // profile, and the test fails if that address gets through.
    EXPECT_EQ(user->Email, c.want.email);
    // Checked apart from the address, because some providers hand on an address they do not vouch
    // for: the VK row wants "iv@test" together with false.
    EXPECT_EQ(user->EmailVerified, c.want.verified);
    // These two values come from the token in fetchUser and show that the user carries the
    // provider's tokens along.
    EXPECT_EQ(user->AccessToken, "at");
    EXPECT_EQ(user->RefreshToken, "rt");
    EXPECT_TRUE(user->Expiry.IsZero());
    // The expected raw profile is parsed from the same text the server sent, so RawUser must hold
    // all of it, including keys that no AuthUser field uses.
    auto raw = json::parseAny(c.profile);
    ASSERT_TRUE(raw);
    // RawUser is a map and the parsed value an Any, so the map is wrapped to make the two
    // comparable.
    EXPECT_EQ(Any(user->RawUser), *raw);
  }
}

// Instagram needs its own test because its RawUser gains a key from the token, which the table's
// comparison of RawUser with the plain profile would reject.
TEST(ProviderMapping, InstagramKeepsTheTokenPermissions) {
  TestServer server;
  // The provider is registered as "instagram2", not under its class name. The profile has no
  // permissions, so the "a,b" found later can only come from the token extras.
  MappingCase c{"", "instagram2", R"({"user_id":"i1","username":"ig"})", {}, {{"permissions", Any("a,b")}}, {}, ""};
  auto user = fetchUser(server, c);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->Id, "i1");
  // Asserted before the next line reads the key with at().
  ASSERT_TRUE(user->RawUser.contains("permissions"));
  EXPECT_EQ(user->RawUser.at("permissions"), Any("a,b"));

  // The profile's own permissions win.
  c.profile = R"({"user_id":"i1","permissions":["x"]})";
  // The same server and token extras are used again; fetchUser registers "/profile" anew, so this
  // call must be served the changed profile.
  user = fetchUser(server, c);
  ASSERT_TRUE(user);
  // The token's value is the text "a,b" and the profile's is a list, so the kind alone tells which
  // one was kept.
  EXPECT_TRUE(user->RawUser.at("permissions").isList());
}

// A whole sign-in against a fake GitHub-style provider: the code exchange,
// the profile and the e-mail list, each request presenting the token.
TEST(ProviderMapping, GithubStyleSignIn) {
  TestServer server;
  // The token answer is form-encoded and not JSON, so FetchToken has to read access_token out of
  // such a body. It names no lifetime, which matters for the Expiry check below.
  server.on("/login/oauth/access_token",
            TestServer::Response{200, "access_token=gho_1&scope=read%3Auser%2Cuser%3Aemail&token_type=bearer",
                                 "application/x-www-form-urlencoded"});
  // The id is a JSON number here and must come out as the text "583231".
  server.on("/api/user", json200(R"({"id":583231,"login":"octocat","name":"The Octocat","avatar_url":"av"})"));
  server.on("/api/user/emails", json200(R"([{"email":"octo@example.com","verified":true,"primary":true}])"));

  // The three addresses replace the GitHub defaults, so that the exchange and the profile calls
  // stay on the fake server. The list's address is not set: it has to follow from UserInfoURL plus
  // "/emails".
  ProviderConfig config;
  config.Name = "github";
  config.ClientId = "cid";
  config.ClientSecret = "secret";
  config.AuthURL = server.url("/login/oauth/authorize");
  config.TokenURL = server.url("/login/oauth/access_token");
  config.UserInfoURL = server.url("/api/user");
  // The result holds a pointer to the provider, hence the double step (*p)-> in the calls below.
  auto p = InitProvider(config);
  ASSERT_TRUE(p);
  (*p)->SetRedirectURL("https://app.example.com/cb");
  // One verifier must serve both halves of the sign-in: PKCEAuthParams uses it for the
  // authorization address and PKCETokenParams for the exchange. With PKCE, a provider refuses an
  // exchange whose verifier does not match the earlier challenge.
  const std::string verifier = NewPKCEVerifier();
  // Only the start of the address is compared, which fixes client_id as the first parameter and
  // leaves the rest of the query open.
  EXPECT_TRUE((*p)->BuildAuthURL("st", PKCEAuthParams(verifier)).starts_with(config.AuthURL + "?client_id=cid&"));

  // The fake server does not look at the code, so this value stands for the one a browser would
  // bring back; what the exchange sent is checked further down.
  auto token = (*p)->FetchToken("the-code", PKCETokenParams(verifier));
  ASSERT_TRUE(token) << token.error().message();
  // This one call makes two requests, first for the profile and then for the e-mail list, both
  // with the token just received.
  auto user = (*p)->FetchAuthUser(*token);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->Id, "583231");
  EXPECT_EQ(user->Email, "octo@example.com");
  EXPECT_TRUE(user->EmailVerified);
  // Without a lifetime in the token answer the expiry stays the zero time.
  EXPECT_TRUE(user->Expiry.IsZero());

  const auto exchange = server.requestsTo("/login/oauth/access_token");
  // Asserted because the next line indexes the first entry; a count of one also shows that the
  // exchange was not repeated.
  ASSERT_EQ(exchange.size(), 1u);
  // The verifier is looked for as it stands, so form encoding must leave its characters unchanged.
  EXPECT_NE(exchange[0].body.find("code_verifier=" + verifier), std::string::npos);
  // Both calls have to present the token, not just the first: the list is fetched by a separate
  // request that could lose the header.
  for (const char* path : {"/api/user", "/api/user/emails"}) {
    const auto reqs = server.requestsTo(path);
    ASSERT_EQ(reqs.size(), 1u) << path;
    // The token answer says "bearer" in lower case, yet the header is expected with a capital B.
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer gho_1") << path;
  }
}

// The profile requests that differ from a plain GET.
TEST(ProviderMapping, ProfileRequests) {
  // The request a provider must send for the profile. The headers listed are those it adds;
  // Authorization is checked for all rows in the loop.
  struct Case {
    std::string provider;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // Linear and Monday send a query in a POST body, and the others use GET with an empty body.
  // "cid" in the Trakt and Twitch rows is the client id set in the loop, which shows that it
  // reaches the headers. GitHub adds nothing and stands for the plain request.
  const std::vector<Case> cases = {
      {"linear", "POST", {{"Content-Type", "application/json"}},
       R"({"query": "query Me { viewer { id displayName name email avatarUrl active } }"})"},
      {"monday", "POST", {{"Content-Type", "application/json"}},
       R"({"query": "query { me { id enabled name email is_verified photo_small }}"})"},
      {"notion", "GET", {{"Notion-Version", "2022-06-28"}}, ""},
      {"trakt", "GET", {{"Content-type", "application/json"}, {"trakt-api-key", "cid"}, {"trakt-api-version", "2"}},
       ""},
      {"twitch", "GET", {{"Client-Id", "cid"}}, ""},
      {"github", "GET", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    TestServer server;
    // An empty object is enough, because FetchRawUserInfo returns the body without mapping it.
    // FetchAuthUser would refuse some of these providers here, such as Monday, whose account must
    // be enabled.
    server.on("/profile", json200("{}"));
    auto p = NewProviderByName(c.provider);
    ASSERT_TRUE(p);
    (*p)->SetClientId("cid");
    (*p)->SetUserInfoURL(server.url("/profile"));
    Token token;
    token.AccessToken = "at";
    auto raw = (*p)->FetchRawUserInfo(token);
    ASSERT_TRUE(raw) << raw.error().message();
    const auto reqs = server.requestsTo("/profile");
    // The requests are indexed below, so their number is asserted first.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer at");
    // Looks up only the listed headers, so a further header in the request does not fail the test.
    for (const auto& [k, v] : c.headers) EXPECT_EQ(reqs[0].header(k), v) << k;
    // The whole body is compared, so even a changed blank or field order in a query text needs the
    // same change in the table.
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

// One provider object goes through three failures in turn: a bad status, a missed deadline and a
// refused connection. Its address and context carry over from step to step, so each step must
// replace what the one before it set.
TEST(ProviderMapping, ProfileErrors) {
  TestServer server;
  server.on("/missing", TestServer::Response{404, "no such user", "text/plain"});
  // Google does not override FetchRawUserInfo, so these errors come from the shared profile
  // request and not from a provider's own.
  auto p = NewProviderByName("google");
  ASSERT_TRUE(p);
  (*p)->SetUserInfoURL(server.url("/missing"));
  Token token;
  token.AccessToken = "at";
  auto user = (*p)->FetchAuthUser(token);
  ASSERT_FALSE(user);
  // The full text is compared: the address asked, the status in brackets and, after a line break,
  // the body the server sent.
  EXPECT_EQ(user.error().message(),
            "failed to fetch OAuth2 user profile via " + server.url("/missing") + " (404):\nno such user");

  // A stalled profile endpoint ends at the provider's deadline.
  server.on("/slow", TestServer::Response{200, "{}", "application/json", std::chrono::milliseconds(5000)});
  (*p)->SetUserInfoURL(server.url("/slow"));
  (*p)->SetContext(CallContext::withTimeout(std::chrono::milliseconds(300)));
  // The server holds its answer for 5000 ms while the context allows 300 ms, so the deadline ends
  // the call long before an answer could arrive.
  user = (*p)->FetchAuthUser(token);
  ASSERT_FALSE(user);
  // Tested with is() against the deadline error and not by text, so the wording of the message may
  // change.
  EXPECT_TRUE(is(user.error(), ErrDeadlineExceeded)) << user.error().message();

  // Nothing listens: a transport error.
  (*p)->SetContext(CallContext::background());
  (*p)->SetUserInfoURL("http://127.0.0.1:1/profile");
  // The background context was put back first; with the old one the 300 ms deadline could be
  // reported in place of the connection error.
  user = (*p)->FetchAuthUser(token);
  ASSERT_FALSE(user);
  // Only the part up to the address is fixed, since the reason that follows comes from the failed
  // connection and may differ between systems.
  EXPECT_TRUE(user.error().message().starts_with("http: GET http://127.0.0.1:1/profile: ")) << user.error().message();
}

}  // namespace
}  // namespace qs::auth
