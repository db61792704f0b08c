// The session routes through the API router, and the cookie helpers.

#include <fstream>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "framework/tools/json/json.h"
#include "framework/tools/security/base64.h"
#include "internal/appsession/appsession.h"
#include "internal/appsession/session_cookie.h"

namespace tavix::appsession {
namespace {

using namespace std::chrono_literals;

// The scheme word is cut off only when something follows it: "Bearer " alone has 7 characters and
// comes back unchanged.
TEST(BearerToken, SchemeWordInAnyCase) {
  EXPECT_EQ(bearerToken("Bearer abc"), "abc");
  EXPECT_EQ(bearerToken("bEARER abc"), "abc");
  EXPECT_EQ(bearerToken("abc"), "abc");
  EXPECT_EQ(bearerToken("Bearer "), "Bearer ");
  EXPECT_EQ(bearerToken(""), "");
}

// 1,700,000,000 is 22:13:20 GMT on 14 November 2023, so 90 seconds later gives the expected
// 22:14:50 and a Max-Age of 90.
TEST(SessionCookie, LineAsTheBrowserGetsIt) {
  const auto now = SystemTime(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(sessionCookie("tok", now + 90s, now, true).String(),
            "__tavix_session=tok; Path=/; Expires=Tue, 14 Nov 2023 22:14:50 GMT; Max-Age=90; HttpOnly; Secure; "
            "SameSite=Lax");
  // Expired already: no Max-Age at all.
  EXPECT_EQ(sessionCookie("tok", now, now, false).String(),
            "__tavix_session=tok; Path=/; Expires=Tue, 14 Nov 2023 22:13:20 GMT; HttpOnly; SameSite=Lax");
  // MaxAge is -1 here and shows up as Max-Age=0, unlike the 0 above, which is left out.
  EXPECT_EQ(clearedSessionCookie(false).String(),
            "__tavix_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; SameSite=Lax");
}

TEST(TokenExpiry, ReadsExpAndRefusesWhatTheClockCannotHold) {
  // Builds a three-part token around the given claims. The last part is a fixed text and no real
  // signature, which is enough because tokenExpiry does not check it.
  const auto token = [](std::string_view claims) {
    const auto part = [](std::string_view text) {
      return qs::security::base64Encode(text, qs::security::Base64::RawURL);
    };
    return part(R"({"alg":"HS256","typ":"JWT"})") + "." + part(claims) + ".c2ln";
  };
  EXPECT_EQ(tokenExpiry(token(R"({"exp":1700000000})")), SystemTime(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(tokenExpiry(token(R"({"exp":"1700000000"})")), SystemTime(std::chrono::seconds(1'700'000'000)));
  // 9999-12-31T23:59:59Z, past the year 2262.
  EXPECT_FALSE(tokenExpiry(token(R"({"exp":253402300799})")));
  EXPECT_FALSE(tokenExpiry(token(R"({"exp":"253402300799"})")));
  EXPECT_FALSE(tokenExpiry(token(R"({"sub":"x"})")));
}

// The quotes around the first value are removed. In the second header set the inner quote spoils
// the first cookie, and the search goes on into the next "Cookie" line.
TEST(RequestCookie, FirstWellFormedOfThatName) {
  qs::router::Header h;
  h.Add("Cookie", "a=1; __tavix_session=\"quoted\"; __tavix_session=second");
  EXPECT_EQ(requestCookie(h, kSessionCookie), "quoted");
  qs::router::Header bad;
  bad.Add("Cookie", "__tavix_session=a\"b; other=1");
  bad.Add("Cookie", "__tavix_session=ok");
  EXPECT_EQ(requestCookie(bad, kSessionCookie), "ok");
  EXPECT_FALSE(requestCookie(qs::router::Header{}, kSessionCookie));
}

// Holds in any time zone: 19 characters for date and time, then "Z" or a six-character offset such
// as "+01:00", whose sign sits 6 from the end.
TEST(FormatLocalRFC3339, WholeSecondsWithOffset) {
  const std::string text = formatLocalRFC3339(SystemTime(std::chrono::seconds(1'700'000'000)));
  ASSERT_GE(text.size(), 20u);
  EXPECT_EQ(text[10], 'T');
  EXPECT_TRUE(text.back() == 'Z' || text[text.size() - 6] == '+' || text[text.size() - 6] == '-') << text;
}

// Serves requests through the API router, with one record in "users" whose tokens stand for the
// visitor's session.
class SessionRoutesTest : public qs::apis::testing::ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    // Must come before build(): Register only adds a serve handler, and the routes exist once that
    // has run.
    Register(*app);
    build();
    user = createAuthRecord("users", "ann@example.com");
  }

  void writeFile(const char* name, std::string_view content) {
    std::ofstream(std::filesystem::path(app->DataDir()) / name) << content;
  }

  // An empty cookie or accept text leaves that header out, which gives the cases without a session
  // and without a browser.
  qs::apis::testing::Response verify(const std::string& cookie, std::string_view accept = "",
                                     std::string_view uri = "/private/page") {
    auto r = request("GET", "/api/tavix/session/verify");
    if (!cookie.empty()) r.Headers.Set("Cookie", std::string(kSessionCookie) + "=" + cookie);
    if (!accept.empty()) r.Headers.Set("Accept", std::string(accept));
    r.Headers.Set("X-Forwarded-Uri", std::string(uri));
    return serve(std::move(r));
  }

  qs::core::RecordPtr user;
};

// The lower-case scheme and the upper-case "HTTPS" check that both are matched in any letter case;
// the latter yields the Secure flag.
TEST_F(SessionRoutesTest, MintSetsTheCookieAndAnswersTheRecord) {
  auto r = request("POST", "/api/tavix/session");
  r.Headers.Set("Authorization", "bearer " + tokenOf(user));
  r.Headers.Set("X-Forwarded-Proto", "HTTPS");
  auto res = serve(std::move(r));
  ASSERT_EQ(res.code, 200) << res.body;
  EXPECT_EQ(res.header.Get("Cache-Control"), "private, no-store");
  EXPECT_EQ(res.header.Get("Cloudflare-CDN-Cache-Control"), "no-store");
  const std::string cookie = res.header.Get("Set-Cookie");
  // Only the first 10 characters are compared, as this calls tokenOf a second time and need not
  // get the same token.
  EXPECT_TRUE(cookie.starts_with("__tavix_session=" + tokenOf(user).substr(0, 10))) << cookie;
  EXPECT_NE(cookie.find("; HttpOnly; Secure; SameSite=Lax"), std::string::npos) << cookie;
  auto body = qs::json::parseAny(res.body);
  ASSERT_TRUE(body);
  const auto& record = body->asMap().at("record").asMap();
  EXPECT_EQ(record.at("id").asString(), user->Id);
  EXPECT_EQ(record.at("collection").asString(), "users");
}

// The file token belongs to the same user, but its type is not "auth", so the lookup refuses it.
TEST_F(SessionRoutesTest, MintRefusesMissingAndForeignTokens) {
  auto missing = serve("POST", "/api/tavix/session");
  EXPECT_EQ(missing.code, 401);
  EXPECT_EQ(missing.body, R"({"status":401,"message":"A bearer token is required.","data":{"code":"missing-token"}})"
                          "\n");
  auto fileToken = user->NewFileToken();
  ASSERT_TRUE(fileToken);
  auto foreign = serve("POST", "/api/tavix/session", *fileToken);
  EXPECT_EQ(foreign.code, 401);
  EXPECT_NE(foreign.body.find("invalid-token"), std::string::npos);
}

TEST_F(SessionRoutesTest, ClearDropsTheCookie) {
  auto res = serve("DELETE", "/api/tavix/session");
  EXPECT_EQ(res.code, 204);
  EXPECT_NE(res.header.Get("Set-Cookie").find("Max-Age=0"), std::string::npos);
}

TEST_F(SessionRoutesTest, VerifyNamesTheVisitorWithoutAPolicy) {
  auto res = verify(tokenOf(user));
  ASSERT_EQ(res.code, 200) << res.body;
  EXPECT_EQ(res.header.Get("X-Tavix-Auth-Id"), user->Id);
  EXPECT_EQ(res.header.Get("X-Tavix-Auth-Collection"), "users");
  EXPECT_EQ(res.header.Get("Cache-Control"), "private, no-store");
}

// Walks through the answers to a visitor without a cookie: JSON, then the page, then the redirect
// once a login file exists.
TEST_F(SessionRoutesTest, VerifyWithoutSession) {
  auto json = verify("");
  EXPECT_EQ(json.code, 401);
  EXPECT_NE(json.body.find("no-session"), std::string::npos);
  EXPECT_EQ(json.header.Get("X-Robots-Tag"), "");

  auto page = verify("", "text/html");
  EXPECT_EQ(page.code, 401);
  EXPECT_NE(page.body.find("Sign in required"), std::string::npos);
  EXPECT_EQ(page.header.Get("X-Robots-Tag"), "noindex");

  // Written while the app runs; the next request already sees it.
  writeFile(".tavix-login", "/login\n");
  auto redirect = verify("", "text/html", "/private/a b?x=1");
  EXPECT_EQ(redirect.code, 302);
  EXPECT_EQ(redirect.header.Get("Location"), "/login?next=%2Fprivate%2Fa+b%3Fx%3D1");
  // A page outside "/private/" is not carried along as "next".
  auto outside = verify("", "text/html", "/public");
  EXPECT_EQ(outside.header.Get("Location"), "/login");

  // Two leading slashes make the path unusable, so the 401 page comes back.
  writeFile(".tavix-login", "//evil.example");
  EXPECT_EQ(verify("", "text/html").code, 401);
}

// A page the policy does not list is open to a "users" session, while the listed one needs a role
// this user lacks.
TEST_F(SessionRoutesTest, VerifyAppliesThePolicy) {
  writeFile(".tavix-audiences", R"({"audiences":{"/private/admin":{"kind":"roles","roles":["admin"]}}})");
  EXPECT_EQ(verify(tokenOf(user), "", "/private/page").code, 200);
  auto denied = verify(tokenOf(user), "", "/private/admin");
  EXPECT_EQ(denied.code, 403);
  EXPECT_NE(denied.body.find("not-permitted"), std::string::npos);
  EXPECT_EQ(denied.header.Get("X-Robots-Tag"), "noindex");
  EXPECT_NE(verify(tokenOf(user), "text/html", "/private/admin").body.find("Not available"), std::string::npos);

  auto superuser = createSuperuser();
  // Only "users" is admitted by a policy without a collection list.
  EXPECT_EQ(verify(tokenOf(superuser)).code, 401);
}

// The token is valid, yet the answer is 403 and carries no identity header.
TEST_F(SessionRoutesTest, BrokenPolicyRefusesEverySession) {
  writeFile(".tavix-audiences", "{broken");
  auto res = verify(tokenOf(user));
  EXPECT_EQ(res.code, 403);
  EXPECT_EQ(res.header.Get("X-Tavix-Auth-Id"), "");
}

}  // namespace
}  // namespace tavix::appsession

namespace tavix::appsession {
namespace {

// A fixture of its own: SessionRoutesTest registers the routes in SetUp, which would defeat the
// check for absent ones.
class SessionRolesTest : public qs::apis::testing::ApiAppTest {};

TEST_F(SessionRolesTest, OtherRolesBindNoRoute) {
  for (const char* role : {"TAVIX_CONTROL", "TAVIX_BACKUP_ONLY"}) {
    ::setenv(role, "1", 1);
    // Register reads the variables during the call, so each is set just around it and removed
    // again before build() and later tests.
    Register(*app);
    ::unsetenv(role);
  }
  build();
  EXPECT_EQ(serve("GET", "/api/tavix/session/verify").code, 404);
}

}  // namespace
}  // namespace tavix::appsession
