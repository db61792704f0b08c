#include "internal/control/signup.h"

#include <algorithm>
#include <latch>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "framework/core/external_auth.h"
#include "framework/core/otp.h"
#include "framework/tools/auth/auth_test_server.h"
#include "framework/tools/mailer/message.h"
#include "internal/control/control_test_support.h"
#include "internal/sealkey/sealkey_test_support.h"

namespace tavix::control::invitations {
namespace {

using qs::auth::testing::TestServer;

class InvitationTest : public testing::ControlAppTest {
 protected:
  void SetUp() override {
    ControlAppTest::SetUp();
    if (HasFatalFailure()) return;
    // Holds each update request, its entry already loaded, until `gate`
    // has seen them all; not one that holds the database's write (updates
    // that load their entry inside it come one after another, and the
    // others could not arrive meanwhile).
    app->OnRecordUpdateRequest({"waitlist"}).BindFunc([this](qs::core::RecordRequestEvent& e) -> qs::Status {
      if (gate && !e.Req->App->IsTransactional()) gate->arrive_and_wait();
      return e.Next();
    });
    sendInviteEmails(*app, [this](std::function<void()> work) {
      std::lock_guard lock(mu);
      queued.push_back(std::move(work));
    });
    app->OnMailerSend().BindFunc([this](qs::core::MailerEvent& e) -> qs::Status {
      std::lock_guard lock(mu);
      mails.push_back(*e.Message);
      return qs::ok();
    });
    build();
    token = tokenOf(createSuperuser());
  }

  std::string entry(const std::string& email, bool invited) {
    return saved("waitlist", {{"email", qs::Any(email)}, {"invited", qs::Any(invited)}})->Id;
  }

  int patch(const std::string& id, std::string body) {
    auto r = request("PATCH", "/api/collections/waitlist/records/" + id, std::move(body));
    r.Headers.Set("Content-Type", "application/json");
    r.Headers.Set("Authorization", token);
    return serve(std::move(r)).code;
  }

  size_t queuedCount() {
    std::lock_guard lock(mu);
    return queued.size();
  }

  std::string token;
  std::latch* gate = nullptr;
  std::mutex mu;
  std::vector<std::function<void()>> queued;  // guarded by mu
  std::vector<qs::mailer::Message> mails;     // guarded by mu
};

TEST_F(InvitationTest, TwoInvitationsLoadedAtOnceMailOnce) {
  const std::string id = entry("Ann@example.com", false);
  std::latch bothLoaded(2);
  gate = &bothLoaded;
  int first = 0, second = 0;
  {
    std::jthread a([&] { first = patch(id, R"({"invited":true})"); });
    std::jthread b([&] { second = patch(id, R"({"invited":true})"); });
  }
  gate = nullptr;
  EXPECT_EQ(first, 200);
  EXPECT_EQ(second, 200);
  ASSERT_EQ(queuedCount(), 1u);
  queued.front()();
  ASSERT_EQ(mails.size(), 1u);
  ASSERT_EQ(mails[0].To.size(), 1u);
  EXPECT_EQ(mails[0].To[0].Address, "Ann@example.com");
  EXPECT_EQ(mails[0].Subject, "Your Tavix invite is ready");
}

TEST_F(InvitationTest, OnlyAnUpdateThatInvitesMails) {
  struct Case {
    const char* what;
    bool invitedBefore;
    std::string body;
    int status;
    size_t mails;
  };
  const std::vector<Case> cases = {
      {"not invited to invited", false, R"({"invited":true})", 200, 1},
      {"another field of an invited entry", true, R"({"email":"moved@example.com"})", 200, 0},
      {"invited again", true, R"({"invited":true})", 200, 0},
      {"a save that fails", false, R"({"invited":true,"email":"no address"})", 400, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    const size_t before = queuedCount();
    const std::string id = entry("case" + std::to_string(n++) + "@example.com", c.invitedBefore);
    EXPECT_EQ(patch(id, c.body), c.status) << c.what;
    EXPECT_EQ(queuedCount() - before, c.mails) << c.what;
  }
}

// Invite-only sign-up with the guard and the redemption bound as the
// control plane binds them.
class RedemptionTest : public testing::ControlAppTest {
 protected:
  void SetUp() override {
    ControlAppTest::SetUp();
    if (HasFatalFailure()) return;
    auto users = app->FindCollectionByNameOrId("users");
    ASSERT_TRUE(users);
    (*users)->OTP.Enabled = true;
    (*users)->AuthAlert.Enabled = false;
    ASSERT_TRUE(app->Save(*users));
    // One client makes every request here.
    editSettings([](qs::core::SettingsRecord& s) { s.RateLimits.Enabled = false; });
    queue = std::make_shared<WaitlistCaptureQueue>(
        16, [](const std::string&) { return qs::ok(); }, [](std::string_view, std::string_view) {});
    hardenSignup(*app, queue);
    redeemWaitlist(*app);
    build();
    token = tokenOf(createSuperuser());
  }

  void invite(const std::string& email) { saved("waitlist", {{"email", qs::Any(email)}, {"invited", qs::Any(true)}}); }
  bool invitationLeft(const std::string& email) { return findWaitlistEntry(*app, email, false) != nullptr; }

  qs::apis::testing::Response post(std::string_view path, std::string body, const std::string& auth = "") {
    auto r = request("POST", "/api/collections/users/" + std::string(path), std::move(body));
    r.Headers.Set("Content-Type", "application/json");
    if (!auth.empty()) r.Headers.Set("Authorization", auth);
    return serve(std::move(r));
  }

  qs::apis::testing::Response signUpAnswer(const std::string& email) {
    return post("records", R"({"email":")" + email + R"(","password":"password-123","passwordConfirm":"password-123"})");
  }
  int signUp(const std::string& email) { return signUpAnswer(email).code; }

  // The accounts of an address in any letter case, as "email/verified".
  std::vector<std::string> accountsOf(const std::string& email) {
    auto found = app->FindAllRecords(
        collection("users"),
        {qs::sqldb::NewExp("[[email]] = {:email} COLLATE NOCASE", {{"email", qs::sqldb::Value(email)}})});
    std::vector<std::string> out;
    for (const auto& r : found.value_or(std::vector<qs::core::RecordPtr>{})) {
      out.push_back(r->Email() + (r->Verified() ? "/verified" : "/unverified"));
    }
    return out;
  }

  qs::core::RecordPtr account(const std::string& email) {
    auto found = app->FindAuthRecordByEmail(collection("users"), email);
    return found ? *found : nullptr;
  }

  const sealkey::testing::ScopedEnv closed{"TAVIX_SIGNUP_DISABLED", "1"};
  std::shared_ptr<WaitlistCaptureQueue> queue;
  std::string token;
};

// A sign-up for an address that has an account, in any letter case, is
// refused as a taken address and removes nothing: the earlier account and
// its links stay. An unproven one (its owner may be waiting on it, or
// someone else made it) gets a password reset mail, which lets the owner
// in; a proven one or an operator's gets none.
TEST_F(RedemptionTest, ASignUpOfAnAddressWithAnAccountIsRefusedAndRemovesNothing) {
  std::mutex mu;
  std::vector<std::string> resetsTo;  // guarded by mu
  app->OnMailerSend().BindFunc([&](qs::core::MailerEvent& e) -> qs::Status {
    std::lock_guard lock(mu);
    if (e.Message->HTML.find("confirm-password-reset/") != std::string::npos) resetsTo.push_back(e.Message->To[0].Address);
    return qs::ok();
  });
  struct Case {
    const char* what;
    const char* earlierRole;
    bool earlierVerified;
    bool otherSpelling;  // of the later sign-up
    bool mailsReset;
  };
  // Those that mail nothing first: their mails, had they been queued,
  // would be out before the later ones that the test waits for.
  const Case cases[] = {
      {"proven, same spelling", "customer", true, false, false},
      {"proven, other spelling", "customer", true, true, false},
      {"an operator's, other spelling", "admin", false, true, false},
      {"unproven, same spelling", "customer", false, false, true},
      {"unproven, other spelling", "customer", false, true, true},
  };
  std::vector<std::string> expectedResets;
  int n = 0;
  for (const auto& c : cases) {
    const std::string local = "d" + std::to_string(n++);
    const std::string email = local + "@x.io";
    invite(email);
    auto earlier = saved("users", {{"email", qs::Any(email)},
                                   {"password", qs::Any("maker-pass-1")},
                                   {"passwordConfirm", qs::Any("maker-pass-1")},
                                   {"role", qs::Any(std::string(c.earlierRole))},
                                   {"verified", qs::Any(c.earlierVerified)}});
    // A proven account spends its address's invitation: a new one lets
    // the later sign-up reach the check.
    if (c.earlierVerified) invite(email);
    const std::string earlierLink = *earlier->NewVerificationToken();
    const std::string later = c.otherSpelling ? "D" + local.substr(1) + "@X.io" : email;

    auto answer = signUpAnswer(later);
    EXPECT_EQ(answer.code, 400) << c.what << ": " << answer.body;
    EXPECT_NE(answer.body.find("validation_not_unique"), std::string::npos) << c.what << ": " << answer.body;
    auto stays = reload("users", earlier->Id);
    ASSERT_NE(stays, nullptr) << c.what;
    EXPECT_TRUE(stays->ValidatePassword("maker-pass-1")) << c.what;
    EXPECT_EQ(accountsOf(email).size(), 1u) << c.what;
    if (c.mailsReset) expectedResets.push_back(email);
    if (!c.earlierVerified) {
      EXPECT_EQ(post("confirm-verification", R"({"token":")" + earlierLink + R"("})").code, 204)
          << c.what << ": the earlier account's own link";
    }
  }
  EXPECT_TRUE(qs::apis::testing::eventually([&] {
    std::lock_guard lock(mu);
    return resetsTo.size() >= expectedResets.size();
  }));
  std::lock_guard lock(mu);
  std::sort(resetsTo.begin(), resetsTo.end());
  EXPECT_EQ(resetsTo, expectedResets);
}

// The owner of an address whose pending account someone else made takes
// it over by a password reset: the mail proves the address, the new
// password replaces the maker's, and the provider link the maker gave it
// goes, so the maker can no longer sign in to it either way.
TEST_F(RedemptionTest, APasswordResetTakesAPendingAccountOver) {
  std::mutex mu;
  std::vector<qs::mailer::Message> mails;  // guarded by mu
  app->OnMailerSend().BindFunc([&](qs::core::MailerEvent& e) -> qs::Status {
    std::lock_guard lock(mu);
    mails.push_back(*e.Message);
    return qs::ok();
  });
  invite("carl@x.io");
  ASSERT_EQ(post("records", R"({"email":"carl@x.io","password":"maker-pass-1","passwordConfirm":"maker-pass-1"})").code,
            200);
  auto made = account("carl@x.io");
  auto link = qs::core::NewExternalAuth(*app);
  link->SetCollectionRef(made->Collection()->Id);
  link->SetRecordRef(made->Id);
  link->SetProvider("google");
  link->SetProviderId("maker-at-the-provider");
  ASSERT_TRUE(app->Save(link));

  EXPECT_EQ(post("request-password-reset", R"({"email":"carl@x.io"})").code, 204);
  ASSERT_TRUE(qs::apis::testing::eventually([&] {
    std::lock_guard lock(mu);
    return !mails.empty();
  }));
  std::string html;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(mails.size(), 1u);
    ASSERT_EQ(mails[0].To.size(), 1u);
    EXPECT_EQ(mails[0].To[0].Address, "carl@x.io");
    html = mails[0].HTML;
  }
  const std::string marker = "confirm-password-reset/";
  const size_t at = html.find(marker);
  ASSERT_NE(at, std::string::npos) << html;
  const size_t from = at + marker.size();
  const std::string token = html.substr(from, html.find_first_of("\"'<?# ", from) - from);
  EXPECT_EQ(post("confirm-password-reset",
                 R"({"token":")" + token + R"(","password":"owner-pass-1","passwordConfirm":"owner-pass-1"})")
                .code,
            204);

  auto owned = reload("users", made->Id);
  ASSERT_NE(owned, nullptr);
  EXPECT_TRUE(owned->Verified());
  EXPECT_FALSE(invitationLeft("carl@x.io"));
  EXPECT_TRUE(owned->ValidatePassword("owner-pass-1"));
  EXPECT_FALSE(owned->ValidatePassword("maker-pass-1"));
  auto links = app->FindAllExternalAuthsByRecord(*owned);
  ASSERT_TRUE(links);
  EXPECT_TRUE(links->empty());
  EXPECT_EQ(post("auth-with-password", R"({"identity":"carl@x.io","password":"owner-pass-1"})").code, 200);
  EXPECT_EQ(post("auth-with-password", R"({"identity":"carl@x.io","password":"maker-pass-1"})").code, 400);
}

TEST_F(RedemptionTest, AnOperatorsAccountNeverGivesWay) {
  auto admin = saved("users", {{"email", qs::Any("carol@x.io")},
                               {"password", qs::Any("password-123")},
                               {"passwordConfirm", qs::Any("password-123")},
                               {"role", qs::Any("admin")}});
  invite("carol@x.io");
  EXPECT_EQ(signUp("Carol@x.io"), 400);
  EXPECT_EQ(accountsOf("carol@x.io"), (std::vector<std::string>{"carol@x.io/unverified"}));
  EXPECT_NE(reload("users", admin->Id), nullptr);
}

// Every way an account comes to own its address spends the invitation of
// that address, in any letter case; nothing else does.
TEST_F(RedemptionTest, BecomingVerifiedRedeemsWhicheverWayItHappens) {
  struct Case {
    const char* way;
    // Acts on the unverified account `email` (made by a public sign-up)
    // and returns the answer's status.
    std::function<int(const std::string& email)> act;
    int status;
    bool redeemed;
  };
  const std::vector<Case> cases = {
      {"confirmed verification",
       [&](const std::string& email) {
         return post("confirm-verification", R"({"token":")" + *account(email)->NewVerificationToken() + R"("})")
             .code;
       },
       204, true},
      {"confirmed password reset",
       [&](const std::string& email) {
         return post("confirm-password-reset", R"({"token":")" + *account(email)->NewPasswordResetToken() +
                                                   R"(","password":"other-pass-1","passwordConfirm":"other-pass-1"})")
             .code;
       },
       204, true},
      {"one-time code sign-in",
       [&](const std::string& email) {
         auto owner = account(email);
         auto otp = qs::core::NewOTP(*app);
         otp->SetCollectionRef(owner->Collection()->Id);
         otp->SetRecordRef(owner->Id);
         otp->SetPassword("123456");
         otp->SetSentTo(email);
         EXPECT_TRUE(app->Save(otp));
         return post("auth-with-otp", R"({"otpId":")" + otp->Id() + R"(","password":"123456"})").code;
       },
       200, true},
      {"a superuser sets verified",
       [&](const std::string& email) {
         auto r = request("PATCH", "/api/collections/users/records/" + account(email)->Id, R"({"verified":true})");
         r.Headers.Set("Content-Type", "application/json");
         r.Headers.Set("Authorization", token);
         return serve(std::move(r)).code;
       },
       200, true},
      {"a superuser changes another field",
       [&](const std::string& email) {
         auto r = request("PATCH", "/api/collections/users/records/" + account(email)->Id, R"({"name":"Bo"})");
         r.Headers.Set("Content-Type", "application/json");
         r.Headers.Set("Authorization", token);
         return serve(std::move(r)).code;
       },
       200, false},
      {"nothing after the sign-up", [](const std::string&) { return 0; }, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string email = "way" + std::to_string(n++) + "@x.io";
    invite(email);
    ASSERT_EQ(signUp(email), 200) << c.way;
    EXPECT_EQ(c.act(email), c.status) << c.way;
    EXPECT_EQ(account(email)->Verified(), c.redeemed) << c.way;
    EXPECT_EQ(invitationLeft(email), !c.redeemed) << c.way;
  }
}

// An account that proves an address by being created verified, or by a
// confirmed move to it, spends that address's invitation too.
TEST_F(RedemptionTest, AVerifiedCreateOrAConfirmedMoveRedeems) {
  invite("dan@x.io");
  auto r = request("POST", "/api/collections/users/records",
                   R"({"email":"Dan@X.io","password":"password-123","passwordConfirm":"password-123","verified":true})");
  r.Headers.Set("Content-Type", "application/json");
  r.Headers.Set("Authorization", token);
  EXPECT_EQ(serve(std::move(r)).code, 200);
  EXPECT_FALSE(invitationLeft("dan@x.io"));

  invite("eve@x.io");
  auto eve = saved("users", {{"email", qs::Any("eve-old@x.io")},
                             {"password", qs::Any("password-123")},
                             {"passwordConfirm", qs::Any("password-123")},
                             {"verified", qs::Any(true)}});
  EXPECT_TRUE(invitationLeft("eve@x.io")) << "another address proves nothing for this one";
  EXPECT_EQ(post("confirm-email-change",
                 R"({"token":")" + *eve->NewEmailChangeToken("EVE@x.io") + R"(","password":"password-123"})")
                .code,
            204);
  EXPECT_EQ(reload("users", eve->Id)->Email(), "EVE@x.io");
  EXPECT_FALSE(invitationLeft("eve@x.io"));
}

// The other way to sign up: through the Google sign-in the control plane
// configures, with the provider played by a loopback server.
class OAuth2RedemptionTest : public RedemptionTest {
 protected:
  void SetUp() override {
    RedemptionTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(provider.listening());
    provider.on("/token", TestServer::Response(200, R"({"access_token":"at-1","token_type":"Bearer","expires_in":3600})"));
    configureOAuth(*app);
    build();
  }

  // The provider's user from now on.
  void profile(const std::string& sub, const std::string& email) {
    boost::json::object p{{"sub", sub}, {"name", "Someone"}, {"picture", ""}, {"email", email}, {"email_verified", true}};
    provider.on("/userinfo", TestServer::Response(200, boost::json::serialize(p)));
  }

  qs::apis::testing::Response signInWithGoogle(const std::string& createData = "") {
    std::string body = R"({"provider":"google","code":"code-1","codeVerifier":"verifier-1","redirectURL":"https://app.example/cb")";
    if (!createData.empty()) body += R"(,"createData":)" + createData;
    return post("auth-with-oauth2", body + "}");
  }

  // The provider ids of the account's links.
  std::vector<std::string> linksOf(const qs::core::RecordPtr& record) {
    std::vector<std::string> out;
    auto links = app->FindAllExternalAuthsByRecord(*record);
    EXPECT_TRUE(links);
    for (const auto& l : links.value_or(std::vector<std::shared_ptr<qs::core::ExternalAuth>>{})) {
      out.push_back(l->ProviderId());
    }
    return out;
  }

  qs::auth::testing::TestServer provider;
  const sealkey::testing::ScopedEnv id{"TAVIX_CONTROL_GOOGLE_CLIENT_ID", "client-1"};
  const sealkey::testing::ScopedEnv secret{"TAVIX_CONTROL_GOOGLE_CLIENT_SECRET", "secret-1"};
  const sealkey::testing::ScopedEnv authURL{"TAVIX_CONTROL_GOOGLE_AUTH_URL", provider.url("/authorize").c_str()};
  const sealkey::testing::ScopedEnv tokenURL{"TAVIX_CONTROL_GOOGLE_TOKEN_URL", provider.url("/token").c_str()};
  const sealkey::testing::ScopedEnv userInfoURL{"TAVIX_CONTROL_GOOGLE_USERINFO_URL", provider.url("/userinfo").c_str()};
};

TEST_F(OAuth2RedemptionTest, AFirstSignInOfAnInvitedAddressMakesAProvenAccountAndRedeems) {
  profile("g-nobody", "nobody@x.io");
  EXPECT_NE(signInWithGoogle().code, 200) << "sign-up is closed to an address not invited";
  EXPECT_EQ(account("nobody@x.io"), nullptr);

  invite("olga@x.io");
  profile("g-olga", "olga@x.io");
  auto res = signInWithGoogle();
  ASSERT_EQ(res.code, 200) << res.body;
  auto olga = account("olga@x.io");
  ASSERT_NE(olga, nullptr);
  EXPECT_TRUE(olga->Verified());
  EXPECT_EQ(olga->GetString("role"), "customer");
  EXPECT_EQ(linksOf(olga), std::vector<std::string>{"g-olga"});
  EXPECT_FALSE(invitationLeft("olga@x.io"));
  EXPECT_EQ(signInWithGoogle().code, 200) << "the account signs in again through its link";
}

TEST_F(OAuth2RedemptionTest, ASignInThatTakesAPendingAccountOverRedeems) {
  invite("pia@x.io");
  ASSERT_EQ(post("records", R"({"email":"pia@x.io","password":"maker-pass-1","passwordConfirm":"maker-pass-1"})").code,
            200);
  auto made = account("pia@x.io");
  profile("g-pia", "pia@x.io");
  auto res = signInWithGoogle();
  ASSERT_EQ(res.code, 200) << res.body;
  auto pia = reload("users", made->Id);
  ASSERT_NE(pia, nullptr);
  EXPECT_TRUE(pia->Verified());
  EXPECT_FALSE(pia->ValidatePassword("maker-pass-1"));
  EXPECT_EQ(linksOf(pia), std::vector<std::string>{"g-pia"});
  EXPECT_FALSE(invitationLeft("pia@x.io"));
  EXPECT_EQ(accountsOf("pia@x.io"), std::vector<std::string>{"pia@x.io/verified"});
}

// A provider account of another address cannot make the invitee's
// pending account (its createData naming the address): the account would
// not be verified, which the auth rule refuses, and a refused sign-in
// stores nothing, neither the account nor its link.
TEST_F(OAuth2RedemptionTest, AProviderAccountOfAnotherAddressMakesNoPendingAccount) {
  invite("quin@x.io");
  profile("g-maker", "maker@y.io");
  for (const char* createData : {R"({"email":"quin@x.io"})", R"({"email":"QUIN@x.io"})"}) {
    auto res = signInWithGoogle(createData);
    EXPECT_EQ(res.code, 403) << createData << " " << res.body;
  }
  EXPECT_TRUE(accountsOf("quin@x.io").empty());
  auto links = app->FindFirstExternalAuthByExpr(qs::sqldb::HashExp({{"providerId", qs::sqldb::Value("g-maker")}}));
  EXPECT_FALSE(links) << "no link stored";
  EXPECT_TRUE(invitationLeft("quin@x.io"));
}

}  // namespace
}  // namespace tavix::control::invitations
