// The auth routes besides the password sign-in: the listing of the
// sign-in methods, the token refresh, the impersonation, and the rate-limit
// labels every route counts under.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/rate_limit.h"
#include "framework/apis/rate_limiter.h"
#include "framework/apis/record_auth_test_support.h"
#include "framework/core/field_text.h"
#include "framework/tools/cast/cast.h"

namespace qs::apis {
namespace {

using testing::RecordAuthTest;

// Runs the auth routes in process against a fresh app and judges them by status, exact body and
// the claims of the tokens they hand out. SetUp leaves one "users" record, one superuser and a
// router with the guarded route; the tests mint tokens for those two records, send them, and try
// the answered tokens on the guarded route. The rate-limit fixture further down builds on the same
// records and adds a frozen clock, so that its counts depend on the number of calls alone.
class AuthRoutesTest : public RecordAuthTest {
 protected:
  void SetUp() override {
    RecordAuthTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the records would be created on an app that failed to start.
    if (HasFatalFailure()) return;
    ann = createAuthRecord("users", "ann@example.com");
    superuser = createSuperuser("root@example.com");
    // tokenWorks() takes a 204 from the guarded route as its only sign of success, so the router
    // must carry that route before a test checks a token.
    buildWithGuardedRoute();
  }

  // Seconds left until the token's "exp" claim, read without verifying the signature. Time passes
  // between minting and this call, so a token minted for 100 seconds gives 100 or a little less;
  // callers therefore compare with a range.
  int64_t expiresIn(const std::string& token) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto claims = claimsOf(token);
    return static_cast<int64_t>(cast::ToFloat(claims["exp"])) - now;
  }

  core::RecordPtr ann;
  core::RecordPtr superuser;
};

TEST_F(AuthRoutesTest, AuthMethodsAnswer) {
  struct Case {
    const char* name;
    std::function<void(core::Collection&)> edit;
    std::string answer;
  } cases[] = {
      {"defaults", [](core::Collection&) {},
       R"({"password":{"identityFields":["email"],"enabled":true},"oauth2":{"providers":[],"enabled":false},)"
       R"("mfa":{"enabled":false,"duration":0},"otp":{"enabled":false,"duration":0},"authProviders":null,)"
       R"("usernamePassword":false,"emailPassword":true})"},
      {"user names, MFA and OTP",
       [](core::Collection& c) {
         auto username = std::make_shared<core::TextField>();
         username->Name = "username";
         c.Fields.Add(username);
         c.AddIndex("idx_users_username", true, "`username`", "");
         c.PasswordAuth.IdentityFields = {"username", "email"};
         c.MFA.Enabled = true;
         c.MFA.Duration = 900;
         c.OTP.Enabled = true;
         c.OTP.Duration = 300;
       },
       R"({"password":{"identityFields":["username","email"],"enabled":true},)"
       R"("oauth2":{"providers":[],"enabled":false},"mfa":{"enabled":true,"duration":900},)"
       R"("otp":{"enabled":true,"duration":300},"authProviders":null,"usernamePassword":true,"emailPassword":true})"},
      {"password off",
       [](core::Collection& c) {
         c.PasswordAuth.Enabled = false;
         c.MFA.Enabled = false;
       },
       R"({"password":{"identityFields":[],"enabled":false},"oauth2":{"providers":[],"enabled":false},)"
       R"("mfa":{"enabled":false,"duration":0},"otp":{"enabled":true,"duration":300},"authProviders":null,)"
       R"("usernamePassword":false,"emailPassword":false})"},
  };
  // The cases share one stored collection and build on each other, so their order matters. The
  // last one switches off only the password and MFA: OTP still answers enabled with 300 from the
  // case before, while MFA answers duration 0 although that case had set 900.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    editCollection("users", c.edit);
    auto res = send("GET", "/api/collections/users/auth-methods");
    EXPECT_EQ(res.code, 200);
    // The body is compared as text, so the order of the keys and the closing newline count too.
    EXPECT_EQ(res.body, c.answer + "\n");
  }
  EXPECT_EQ(send("GET", "/api/collections/nosuch/auth-methods").code, 404);
}

TEST_F(AuthRoutesTest, RefreshRenewsNormalTokensAndEchoesStaticOnes) {
  auto staticToken = ann->NewStaticAuthToken(std::chrono::seconds(100));
  ASSERT_TRUE(staticToken);
  struct Case {
    const char* name;
    std::string token;
    bool refreshable;
  } cases[] = {
      {"normal", tokenOf(ann), true},
      {"static", *staticToken, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = send("POST", "/api/collections/users/auth-refresh", "", c.token);
    ASSERT_EQ(res.code, 200) << res.body;
    EXPECT_EQ(parsed(res).at("record").at("id").as_string(), ann->Id);
    const std::string token = tokenIn(res);
    EXPECT_TRUE(tokenWorks(token));
    // The kind of token survives a refresh: a static token must not come back as one that can be
    // renewed again and again.
    EXPECT_EQ(claimsOf(token)["refreshable"].asBool(), c.refreshable);
    if (c.refreshable) {
      EXPECT_GT(expiresIn(token), 1000) << "a full auth-token duration";
    } else {
      // The handler mints a new token only when the "refreshable" claim is true. Otherwise the
      // same text goes back, its expiry included, so a refresh cannot stretch the 100 seconds.
      EXPECT_EQ(token, c.token) << "answered back unchanged";
    }
  }
}

TEST_F(AuthRoutesTest, RefreshNeedsATokenOfThePathsCollection) {
  struct Case {
    const char* name;
    std::string token;
    int code;
    std::string message;
  } cases[] = {
      {"guest", "", 401, "The request requires valid record authorization token."},
      {"another collection's record", tokenOf(superuser), 403,
       "The request requires auth record from users collection."},
      {"a token that does not verify", tokenOf(ann) + "x", 401,
       "The request requires valid record authorization token."},
  };
  // The appended "x" spoils the token's signature, so no auth record is loaded and the answer is
  // the guest's 401. The superuser's token does verify and is refused only for its collection,
  // hence 403.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = send("POST", "/api/collections/users/auth-refresh", "", c.token);
    EXPECT_EQ(res.code, c.code);
    EXPECT_EQ(res.body, "{\"data\":{},\"message\":\"" + c.message + "\",\"status\":" + std::to_string(c.code) + "}\n");
  }
}

TEST_F(AuthRoutesTest, ImpersonationBySuperusersGivesAStaticToken) {
  const std::string path = "/api/collections/users/impersonate/" + ann->Id;
  const std::string root = tokenOf(superuser);
  struct Case {
    const char* name;
    std::string body;
    // Both bounds are inclusive. The lower one leaves 50 seconds for a slow run: with the
    // collection's 432000 seconds, anything from 431950 up passes.
    int64_t minLeft;
    int64_t maxLeft;
  } cases[] = {
      {"with a duration", R"({"duration":100})", 50, 100},
      {"the collection's duration", R"({"duration":0})", 432000 - 50, 432000},
      {"no body", "", 432000 - 50, 432000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The superuser's token only authorizes the call; the answered token and record are those of
    // the user named in the path.
    auto res = send("POST", path, c.body, root);
    ASSERT_EQ(res.code, 200) << res.body;
    const std::string token = tokenIn(res);
    EXPECT_FALSE(claimsOf(token)["refreshable"].asBool());
    EXPECT_GE(expiresIn(token), c.minLeft);
    EXPECT_LE(expiresIn(token), c.maxLeft);
    EXPECT_TRUE(tokenWorks(token));
    EXPECT_EQ(parsed(res).at("record").at("id").as_string(), ann->Id);
  }

  // Zero is the smallest duration accepted, as it selects the collection's own; -1 fails the
  // form's validation before a token is minted.
  auto res = send("POST", path, R"({"duration":-1})", root);
  EXPECT_EQ(res.code, 400);
  EXPECT_EQ(res.body,
            "{\"data\":{\"duration\":{\"code\":\"validation_min_greater_equal_than_required\","
            "\"message\":\"Must be no less than 0.\",\"params\":{\"threshold\":0}}},"
            "\"message\":\"An error occurred while validating the submitted data.\",\"status\":400}\n");

  // The handler takes the smaller of this value and 100 * 366 * 24 * 3600 = 3162240000 seconds.
  res = send("POST", path, R"({"duration":9223372036854775807})", root);
  EXPECT_EQ(res.code, 200) << "an absurd lifetime is capped, not a crash";

  // The handler itself refuses any caller who is not a superuser with 403, so the guest's 401
  // below comes from a check ahead of it. The last request passes both and fails only at the
  // record lookup.
  EXPECT_EQ(send("POST", path, "", tokenOf(ann)).code, 403) << "not a superuser";
  EXPECT_EQ(send("POST", path, "").code, 401);
  EXPECT_EQ(send("POST", "/api/collections/users/impersonate/nosuchrecord12", "", root).code, 404);
}

TEST_F(AuthRoutesTest, RefreshAndImpersonationSkipTheGateAndTheAlert) {
  ASSERT_EQ(signIn("users", "ann@example.com").code, 200);  // a first known device
  ASSERT_EQ(originsOf(ann).size(), 1u);
  // MFA goes on only after the sign-in above, which has to complete with the password alone.
  editCollection("users", [](core::Collection& c) {
    c.MFA.Enabled = true;
    c.MFA.Duration = 600;
    c.OTP.Enabled = true;
  });
  // Address and User-Agent both differ from the first sign-in's, so a device check, if it ran,
  // would have something new to record and to mail about.
  const testing::Device other{"192.0.2.50", "another-device"};
  EXPECT_EQ(send("POST", "/api/collections/users/auth-refresh", "", tokenOf(ann), other).code, 200);
  EXPECT_EQ(send("POST", "/api/collections/users/impersonate/" + ann->Id, "", tokenOf(superuser), other).code, 200);
  EXPECT_TRUE(mfasOf(ann).empty());
  EXPECT_EQ(originsOf(ann).size(), 1u);
  // The capture is never emptied during the test, so this covers the first sign-in as well.
  EXPECT_TRUE(mails->sent.empty());
}

// Each route counts under its collection's action labels, so one rule
// covers a route of every collection ("*:") or of one.
class AuthRateLimitTest : public AuthRoutesTest {
 protected:
  void SetUp() override {
    AuthRoutesTest::SetUp();
    if (HasFatalFailure()) return;
    // With the time standing still no rate-limit window can run out between two calls, however
    // slow the run.
    previousClock = setRateLimitClock([] { return int64_t{1'700'000'000}; });
  }
  void TearDown() override {
    // The clock is set apart from any app, so a frozen one would stay in force for later tests in
    // the same process.
    setRateLimitClock(previousClock);
    AuthRoutesTest::TearDown();
  }

  // Calls strictly one after another, so the position in the result tells which call was the first
  // to be refused.
  std::vector<int> codes(int n, const std::function<testing::Response()>& call) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) out.push_back(call().code);
    return out;
  }

  RateLimitClock previousClock;
};

TEST_F(AuthRateLimitTest, TheDefaultSignInRuleCountsEverySignIn) {
  editSettings([](core::SettingsRecord& s) { s.RateLimits.Enabled = true; });  // the default rules
  EXPECT_EQ(codes(3, [&] { return signIn("users", "ann@example.com"); }), (std::vector<int>{200, 200, 429}));
  // Still the same window, so the limit answers before the wrong password can earn its own error.
  EXPECT_EQ(codes(1, [&] { return signIn("users", "ann@example.com", "wrong"); }), (std::vector<int>{429}));
}

TEST_F(AuthRateLimitTest, TheDefaultEmailChangeRuleLimitsEachClient) {
  editSettings([](core::SettingsRecord& s) { s.RateLimits.Enabled = true; });  // the default rules
  // A record each, so that no record's own resend guard answers first.
  std::vector<int> got;
  // The four requests share the default device address but not the record, so the fourth one's 429
  // shows that the count belongs to the client.
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    auto mover = createAuthRecord("users", "mover" + n + "@example.com");
    got.push_back(send("POST", "/api/collections/users/request-email-change",
                       "{\"newEmail\":\"moved" + n + "@example.com\"}", tokenOf(mover))
                      .code);
  }
  EXPECT_EQ(got, (std::vector<int>{204, 204, 204, 429}));
}

TEST_F(AuthRateLimitTest, EachRouteHasItsLabels) {
  const std::string token = tokenOf(ann);
  struct Case {
    std::string label;
    std::function<testing::Response()> call;
  } cases[] = {
      {"users:listAuthMethods", [&] { return send("GET", "/api/collections/users/auth-methods"); }},
      {"*:authRefresh", [&] { return send("POST", "/api/collections/users/auth-refresh", "", token); }},
      {"users:authWithPassword", [&] { return signIn("users", "ann@example.com"); }},
      {"*:auth", [&] { return signIn("users", "ann@example.com"); }},
  };
  // The last two cases send the same sign-in under different labels: one request counts under its
  // route's own label and under the general "auth" one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    editSettings([&](core::SettingsRecord& s) {
      s.RateLimits.Enabled = true;
      // The single rule replaces the default ones and lets one request through, so a 429 on the
      // second call can come only from the label under test.
      s.RateLimits.Rules = {{c.label, "", 100, 1}};
    });
    destroyRateLimitersStore(*app);  // settings edits in place keep old counters
    EXPECT_EQ(codes(2, c.call), (std::vector<int>{200, 429}));
  }
}

}  // namespace
}  // namespace qs::apis
