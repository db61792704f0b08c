// One-time passwords through the router: issuing, mailing, signing in
// once, the attempt limit and the cap on live codes.

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "framework/core/unproven_password.h"

#include "framework/apis/record_auth_otp.h"
#include "framework/apis/record_auth_verification_test_support.h"
#include "framework/apis/request_gate_test_support.h"
#include "framework/core/otp.h"

namespace qs::apis {
namespace {

using testing::Device;
using testing::MailFlowTest;

// Fixture for the one-time password flows. It switches codes on for "users", creates one
// unverified record and offers helpers that chain the steps of a sign-in: request an id, read the
// mailed code, post both back. The helpers report problems with EXPECT and return "", because
// gtest's fatal assertions work only in functions that return void.
class OTPTest : public MailFlowTest {
 protected:
  void SetUp() override {
    MailFlowTest::SetUp();
    // A fatal assertion in the base SetUp() leaves only that function, so this one has to stop by
    // itself before it uses an application that may not be there.
    if (HasFatalFailure()) return;
    editCollection("users", [](core::Collection& c) {
      c.OTP.Enabled = true;
      c.OTP.Length = 6;
      c.AuthAlert.Enabled = false;
    });
    ann = createAuthRecord("users", "ann@example.com");
    buildWithGuardedRoute();
  }

  // The otpId of a 200 answer ("" otherwise).
  static std::string otpIdIn(const testing::Response& res) {
    auto doc = json::parse(res.body);
    if (!doc || !doc->is_object() || !doc->as_object().contains("otpId")) return "";
    return std::string(doc->as_object().at("otpId").as_string());
  }

  std::string requestOTP(std::string_view email = "ann@example.com") {
    // The address goes into the JSON unescaped, so callers must pass one without quotes or
    // backslashes.
    auto res = post("users", "request-otp", "{\"email\":\"" + std::string(email) + "\"}");
    EXPECT_EQ(res.code, 200) << res.body;
    return otpIdIn(res);
  }

  // The code of the n-th mail (sent on a background routine).
  std::string mailedCode(size_t n) {
    // n counts from zero, so the n-th mail needs n + 1 attempts. A failed attempt counts as well,
    // which is why the number of mails is checked again below.
    EXPECT_TRUE(outbox->waitForAttempts(n + 1));
    auto mails = outbox->sent();
    if (mails.size() <= n) return "";
    const std::string& html = mails[n].HTML;
    const size_t open = html.find("<strong>");
    const size_t close = html.find("</strong>", open);
    if (open == std::string::npos || close == std::string::npos) return "";
    // 8 is the length of "<strong>". With the tag at 100 and a six-digit code, the closing tag is
    // at 114, and the substring starts at 108 and is 114 - 100 - 8 = 6 long.
    return html.substr(open + 8, close - open - 8);
  }

  testing::Response signInWithOTP(const std::string& otpId, const std::string& code, const Device& device = {},
                                  const std::string& mfaId = "") {
    std::string body = "{\"otpId\":\"" + otpId + "\",\"password\":\"" + code + "\"";
    // Left out altogether when empty, so a plain sign-in sends no "mfaId" key.
    if (!mfaId.empty()) body += ",\"mfaId\":\"" + mfaId + "\"";
    return post("users", "auth-with-otp", body + "}", "", device);
  }

  // A code requested for `email`: its OTP id and the mailed code.
  std::pair<std::string, std::string> issueCode(std::string_view email) {
    // The number of mails sent so far is the index of the next one, so it must be read before the
    // request. This holds only while no earlier mail is still on its way; let those settle before
    // calling.
    const size_t before = outbox->sent().size();
    std::string id = requestOTP(email);
    return {id, mailedCode(before)};
  }

  // The "mfaId" of a 401 answer ("" otherwise).
  static std::string mfaIdIn(const testing::Response& res) {
    auto doc = json::parse(res.body);
    // Insists on 401, the status of a first factor that was accepted but needs a second. Callers
    // check for "" to notice that the flow took another turn.
    if (res.code != 401 || !doc || !doc->is_object() || !doc->as_object().contains("mfaId")) return "";
    return std::string(doc->as_object().at("mfaId").as_string());
  }

  core::RecordPtr ann;
};

TEST_F(OTPTest, AnUnknownAddressGetsALookAlikeIdAndNoMail) {
  // requestOTP() itself expects a 200, so this line also checks that an unknown address is
  // answered like a known one. The id has to match in form too: 15 characters, lowercase letters
  // and digits.
  const std::string id = requestOTP("nobody@example.com");
  ASSERT_EQ(id.size(), 15u);
  EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << id;
  EXPECT_EQ(outbox->settledAttempts(), 0u);

  auto res = signInWithOTP(id, "123456");
  EXPECT_EQ(res.code, 400);
  // The same words as for a wrong code, so the made-up id is not given away at this step either.
  EXPECT_EQ(messageOf(res), "Invalid or expired OTP.");
}

TEST_F(OTPTest, TheMailedCodeSignsInOnceAndProvesTheAddress) {
  ASSERT_FALSE(ann->Verified());
  // Taken before the sign-in, to show below that proving the address ends sessions opened earlier.
  const std::string oldToken = tokenOf(ann);
  const std::string id = requestOTP();
  const std::string code = mailedCode(0);
  ASSERT_EQ(code.size(), 6u) << code;
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
  EXPECT_EQ(outbox->sent()[0].To.at(0).Address, "ann@example.com");
  // The recipient is stored on the background routine, not by the request, so the mail can be in
  // the outbox before SentTo() is set. Polling here keeps the sign-in from running ahead of it.
  ASSERT_TRUE(testing::eventually([&] {
    auto otp = app->FindOTPById(id);
    return otp && (*otp)->SentTo() == "ann@example.com";
  })) << "the mail step remembers the recipient";

  auto res = signInWithOTP(id, code);
  ASSERT_EQ(res.code, 200) << res.body;
  EXPECT_TRUE(tokenWorks(tokenIn(res)));
  // The sign-in changed the stored record, not the object held in `ann`, so the checks need a
  // fresh copy.
  auto fresh = reload(ann);
  EXPECT_TRUE(fresh->Verified());
  EXPECT_FALSE(fresh->ValidatePassword("1234567890")) << "without MFA the unproven password goes";
  EXPECT_FALSE(tokenWorks(oldToken));

  res = signInWithOTP(id, code);
  EXPECT_EQ(res.code, 400) << "a code serves once";
}

TEST_F(OTPTest, RefusedCodes) {
  const std::string id = requestOTP();
  const std::string code = mailedCode(0);
  ASSERT_FALSE(code.empty());

  // An OTP of another auth collection.
  auto admin = createSuperuser("root@example.com");
  // Carries the very code that was mailed for `id`, so a refusal can only come from the OTP
  // belonging to another collection, not from a mismatch of the code.
  auto foreign = core::NewOTP(*app);
  foreign->SetCollectionRef(admin->Collection()->Id);
  foreign->SetRecordRef(admin->Id);
  foreign->SetPassword(code);
  ASSERT_TRUE(app->Save(foreign));

  struct Case {
    const char* name;
    std::string otpId;
    std::string code;
  } cases[] = {
      {"wrong code", id, code == "111111" ? "222222" : "111111"},
      {"unknown id", "nosuchotpid1234", code},
      {"other collection's otp", foreign->Id(), code},
  };
  // Three refusals stay below kOTPMaxAttempts (5), so the valid sign-in after the loop is not
  // stopped by the limiter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = signInWithOTP(c.otpId, c.code);
    EXPECT_EQ(res.code, 400) << res.body;
    EXPECT_EQ(messageOf(res), "Invalid or expired OTP.");
  }
  EXPECT_EQ(signInWithOTP(id, code).code, 200) << "the refusals left the code usable";
}

TEST_F(OTPTest, WrongGuessesUseUpTheAttemptsOfOneAddress) {
  const std::string id = requestOTP();
  const std::string code = mailedCode(0);
  // Codes are random, so the wrong one is picked by comparison: "111111", unless that happens to
  // be the real code, then "222222".
  const std::string wrong = code == "111111" ? "222222" : "111111";
  const Device attacker{"192.0.2.66", "guesser"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(signInWithOTP(id, wrong, attacker).code, 400) << i;
  // The sixth attempt carries the right code and still gets 429: once the five are used up, the
  // limiter answers whatever the code is.
  auto res = signInWithOTP(id, code, attacker);
  EXPECT_EQ(res.code, 429) << res.body;
  EXPECT_EQ(messageOf(res), "Too many attempts, please try again later with a new OTP.");

  // Succeeds for two reasons: attempts are counted per client address, and wrong guesses do not
  // use up the code.
  EXPECT_EQ(signInWithOTP(id, code, Device{"192.0.2.77", "owner"}).code, 200) << "another address has its own";
}

TEST_F(OTPTest, TheEleventhLiveCodeIsTheTenthAgainWithoutAMail) {
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(requestOTP());
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 10u);
  // Lets the ten mails settle first. Otherwise a late one could be mistaken for a mail of the
  // eleventh request when the attempts are counted below.
  ASSERT_TRUE(outbox->waitForAttempts(10));
  const std::string eleventh = requestOTP();
  EXPECT_EQ(outbox->settledAttempts(), 10u);
  auto otps = app->FindAllOTPsByRecord(*ann);
  ASSERT_TRUE(otps);
  ASSERT_EQ(otps->size(), 10u);
  // FindAllOTPsByRecord() lists the newest first, so index 0 is the code issued by the tenth
  // request.
  EXPECT_EQ(eleventh, (*otps)[0]->Id()) << "the newest";
}

TEST_F(OTPTest, ACodeThatCouldNotBeMailedIsGone) {
  // Has to come before the request, since the mail may be tried as soon as the request is handled.
  outbox->failNext(1);
  const std::string id = requestOTP();
  ASSERT_TRUE(outbox->waitForAttempts(1));
  // The request has already answered 200 with this id; the code is removed later, on the
  // background routine, hence the polling.
  EXPECT_TRUE(testing::eventually([&] { return !app->FindOTPById(id); }));
}

TEST_F(OTPTest, OffForTheCollection) {
  editCollection("users", [](core::Collection& c) { c.OTP.Enabled = false; });
  for (const char* action : {"request-otp", "auth-with-otp"}) {
    // One body serves both actions because it holds the fields of each.
    auto res = post("users", action, R"({"email":"ann@example.com","otpId":"x","password":"1"})");
    EXPECT_EQ(res.code, 403) << action;
    EXPECT_EQ(messageOf(res), "The collection is not configured to allow OTP authentication.");
  }
}

// Each row names the action, the body, the field expected to fail and the code of its error. The
// 72-character password is there to break the upper length bound rather than the required rule.
TEST_F(OTPTest, InvalidBodies) {
  struct Case {
    const char* action;
    std::string body;
    const char* key;
    const char* code;
  } cases[] = {
      {"request-otp", "{}", "email", "validation_required"},
      {"request-otp", R"({"email":"not-an-address"})", "email", "validation_is_email"},
      {"auth-with-otp", R"({"otpId":"abc"})", "password", "validation_required"},
      {"auth-with-otp", "{\"otpId\":\"abc\",\"password\":\"" + std::string(72, '1') + "\"}", "password",
       "validation_length_out_of_range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = post("users", c.action, c.body);
    EXPECT_EQ(res.code, 400);
    EXPECT_EQ(fieldErrorCode(res, c.key), c.code) << res.body;
  }
}

TEST_F(OTPTest, AsTheFirstFactorTheCodeIsUsedAndASecondIsAsked) {
  editCollection("users", [](core::Collection& c) { c.MFA.Enabled = true; });
  const std::string id = requestOTP();
  const std::string code = mailedCode(0);
  auto res = signInWithOTP(id, code);
  EXPECT_EQ(res.code, 401) << res.body;
  EXPECT_NE(res.body.find("\"mfaId\""), std::string::npos);
  // Using the code up does not wait for the second factor: a sign-in abandoned here needs a new
  // code.
  EXPECT_FALSE(app->FindOTPById(id)) << "consumed all the same";
  auto fresh = reload(ann);
  EXPECT_TRUE(fresh->Verified());
  EXPECT_TRUE(fresh->ValidatePassword("1234567890")) << "nothing is replaced before the sign-in completes";
  EXPECT_TRUE(*core::PasswordUnproven(*app, *fresh));
}

// A code that proves the address of an unverified record ends every
// session opened before. The password set before is settled when the
// sign-in completes: it stays for whoever showed it too (signed in with
// it, or as the other factor), otherwise it ends; a code as the first
// factor replaces nothing yet and leaves it remembered as unproven. A
// verified record whose password is remembered so is treated alike.
TEST_F(OTPTest, ProvingTheAddressByCodeEndsWhatWasSetBefore) {
  // The first five flags choose the steps of a flow, the last three fields give its outcome. The
  // loop reads the flags in the order of the steps: link, password as first factor, code, password
  // as second factor.
  struct Case {
    const char* name;
    bool mfa;
    bool verifiedByLink;  // the record was verified by its link before
    bool signedIn;        // the code is sent with the record's own token
    bool afterPassword;   // as the second factor of a password sign-in
    bool thenPassword;    // completed by the password as the second factor
    int status;
    bool passwordStays;
    bool remembersUnproven;
  } cases[] = {
      {"without MFA", false, false, false, false, false, 200, false, false},
      {"with MFA, as the first factor", true, false, false, false, false, 401, true, true},
      {"with MFA, as the first factor, then the password", true, false, false, false, true, 200, true, false},
      {"with MFA, after the password", true, false, false, true, false, 200, true, false},
      {"signed in with the password", false, false, true, false, false, 200, true, false},
      {"verified by the link, without MFA", false, true, false, false, false, 200, false, false},
      {"verified by the link, with MFA, after the password", true, true, false, true, false, 200, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    editCollection("users", [&](core::Collection& col) { col.MFA.Enabled = c.mfa; });
    // A new record for each case, so that codes, attempts and the password's state do not carry
    // over from the case before.
    const std::string email = "proof" + std::to_string(n++) + "@example.com";
    auto record = createAuthRecord("users", email);
    if (c.verifiedByLink) {
      ASSERT_EQ(post("users", "confirm-verification", "{\"token\":\"" + *record->NewVerificationToken() + "\"}").code,
                204);
      // The confirmation changed the stored record; the token below must be made from its present
      // state, or it would be void from the start.
      record = reload(record);
    }
    // Made after the link and before the code, so it stands for a session that only the code's
    // sign-in can end.
    const std::string before = tokenOf(record);
    std::string mfaId;
    if (c.afterPassword) {
      auto first = post("users", "auth-with-password",
                        "{\"identity\":\"" + email + "\",\"password\":\"1234567890\"}");
      mfaId = mfaIdIn(first);
      ASSERT_FALSE(mfaId.empty()) << first.body;
    }
    auto [id, code] = issueCode(email);
    // `id = id` makes an ordinary variable of the structured binding, which not every compiler
    // lets a lambda capture directly.
    ASSERT_TRUE(testing::eventually([&, id = id] {
      auto otp = app->FindOTPById(id);
      return otp && (*otp)->SentTo() == email;
    }));
    std::string body = "{\"otpId\":\"" + id + "\",\"password\":\"" + code + "\"";
    if (!mfaId.empty()) body += ",\"mfaId\":\"" + mfaId + "\"";
    auto res = post("users", "auth-with-otp", body + "}", c.signedIn ? before : "");
    if (c.thenPassword) {
      // The code as first factor answered 401 with a pending session. The password completes it,
      // and the answer checked below is that of the second request.
      const std::string pending = mfaIdIn(res);
      ASSERT_FALSE(pending.empty()) << res.body;
      res = post("users", "auth-with-password?mfaId=" + pending,
                 "{\"identity\":\"" + email + "\",\"password\":\"1234567890\"}");
    }
    EXPECT_EQ(res.code, c.status) << res.body;
    auto fresh = reload(record);
    EXPECT_TRUE(fresh->Verified());
    EXPECT_EQ(fresh->ValidatePassword("1234567890"), c.passwordStays);
    // Without the link the old token fails even where the password stays, as in "signed in with
    // the password". With the link it works in the last case (password shown) and fails in the one
    // without MFA (password ended).
    EXPECT_EQ(*core::PasswordUnproven(*app, *fresh), c.remembersUnproven);
    // A session opened after the link ends only with the password.
    EXPECT_EQ(tokenWorks(before), c.verifiedByLink && c.passwordStays) << "the session from before";
  }
}

// Sign-ins that present one code, or one pending MFA session, together.
// They are held after their checks until all have passed them, so they all
// meet at the step that uses the code or the session up; one completes.
TEST_F(OTPTest, ACodeOrAnMFASessionServesOneOfParallelSignIns) {
  constexpr size_t kParallel = 5;
  // One client address each: the attempt limit counts per address.
  const auto deviceOf = [](size_t i) { return Device{"192.0.2." + std::to_string(10 + i), "racer"}; };
  // Where the parallel calls are held: in the OTP sign-in hook when they compete for a code, in
  // the auth response hook when they compete for an MFA session.
  enum class MeetIn { OTPSignIn, AuthResponse };
  using SignIn = std::function<testing::Response(size_t)>;
  struct Case {
    const char* name;
    bool mfa;
    MeetIn meetIn;
    // Prepares the flow for the record `email` and gives the i-th sign-in.
    std::function<SignIn(const std::string& email)> prepare;
    const char* refusal;
  } cases[] = {
      {"one code", false, MeetIn::OTPSignIn,
       [&](const std::string& email) -> SignIn {
         const auto [id, code] = issueCode(email);
         return [=, this, id = id, code = code](size_t i) { return signInWithOTP(id, code, deviceOf(i)); };
       },
       "Invalid or expired OTP."},
      {"one code as the second factor of a pending MFA session each", true, MeetIn::OTPSignIn,
       [&](const std::string& email) -> SignIn {
         // Every call gets a pending session of its own, opened with the password, so the single
         // code is the only thing they compete for.
         std::vector<std::string> sessions;
         for (size_t i = 0; i < kParallel; ++i) sessions.push_back(mfaIdIn(signIn("users", email)));
         const auto [id, code] = issueCode(email);
         return [=, this, id = id, code = code](size_t i) {
           return signInWithOTP(id, code, deviceOf(i), sessions[i]);
         };
       },
       "Invalid or expired OTP."},
      {"one MFA session completed by parallel password sign-ins", true, MeetIn::AuthResponse,
       [&](const std::string& email) -> SignIn {
         // Proven already: a code that proved the address would end the
         // password that is to complete the session.
         auto proven = app->FindAuthRecordByEmail(collection("users"), email);
         EXPECT_TRUE(proven);
         if (proven) {
           (*proven)->SetVerified(true);
           EXPECT_TRUE(app->Save(*proven));
         }
         const auto [id, code] = issueCode(email);
         // The code is spent here, by one ordinary sign-in; what the parallel calls share is the
         // session it opened.
         const std::string session = mfaIdIn(signInWithOTP(id, code));
         const std::string body = "{\"identity\":\"" + email + "\",\"password\":\"1234567890\"}";
         return [=, this](size_t i) {
           return send("POST", "/api/collections/users/auth-with-password?mfaId=" + session, body, "", deviceOf(i));
         };
       },
       "Invalid or expired MFA session."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    editCollection("users", [&](core::Collection& col) { col.MFA.Enabled = c.mfa; });
    const std::string email = "racer" + std::to_string(++n) + "@example.com";
    auto record = createAuthRecord("users", email);
    // Runs before the hook is bound. A single sign-in made while preparing would otherwise risk
    // waiting for kParallel - 1 others that never come.
    SignIn call = c.prepare(email);

    testing::Rendezvous meet(kParallel);
    // Binds the holder to the hook of this case and returns the call that takes it off again. The
    // two hooks differ in type, so std::function gives both ways out one type.
    auto hold = [&]() -> std::function<void()> {
      if (c.meetIn == MeetIn::OTPSignIn) {
        auto hook = app->OnRecordAuthWithOTPRequest();
        const std::string id = hook.BindFunc(meet.holder());
        return [hook, id]() mutable { hook.Unbind({id}); };
      }
      auto hook = app->OnRecordAuthRequest();
      const std::string id = hook.BindFunc(meet.holder());
      return [hook, id]() mutable { hook.Unbind({id}); };
    };
    auto release = hold();
    auto answers = testing::runTogether(kParallel, call);
    // The holder belongs to this round's Rendezvous, which ends with the loop body, so it must be
    // unbound before the next case.
    release();

    // Exactly one: zero would mean that the competing calls had spoiled the code or session for
    // everybody.
    EXPECT_EQ(testing::countStatus(answers, 200), 1u);
    for (const auto& a : answers) {
      if (a.code == 200) {
        EXPECT_TRUE(tokenWorks(tokenIn(a))) << "the token of the stored record";
        continue;
      }
      EXPECT_EQ(a.code, 400) << a.body;
      EXPECT_EQ(messageOf(a), c.refusal);
    }
    if (!c.mfa) {
      EXPECT_TRUE(reload(record)->Verified()) << "the one sign-in proved the address";
    }
  }
}

// Requests that arrive together for a record with room for one more live
// code: the count and the save are one step, so one code is issued and
// mailed and every other request hands back that one.
TEST_F(OTPTest, ParallelRequestsKeepTheCapOfLiveCodes) {
  // Saves kMaxLiveOTPs - 1 = 9 codes straight to the store, which leaves room for one and sends no
  // mail.
  for (size_t i = 0; i + 1 < kMaxLiveOTPs; ++i) {
    auto otp = core::NewOTP(*app);
    otp->SetCollectionRef(ann->Collection()->Id);
    otp->SetRecordRef(ann->Id);
    otp->SetPassword("123456");
    ASSERT_TRUE(app->Save(otp));
  }
  constexpr size_t kParallel = 8;
  // Holds all eight requests in the hook until the last has arrived, so that they reach the count
  // of live codes together.
  testing::Rendezvous meet(kParallel);
  auto hook = app->OnRecordRequestOTPRequest();
  const std::string holdId = hook.BindFunc(meet.holder());
  auto answers = testing::runTogether(
      kParallel, [&](size_t) { return post("users", "request-otp", R"({"email":"ann@example.com"})"); });
  hook.Unbind({holdId});

  EXPECT_EQ(testing::countStatus(answers, 200), kParallel);
  auto otps = app->FindAllOTPsByRecord(*ann);
  ASSERT_TRUE(otps);
  ASSERT_EQ(otps->size(), kMaxLiveOTPs);
  // All eight answers carry the id of the newest code, so callers cannot tell which request issued
  // it.
  for (const auto& a : answers) EXPECT_EQ(otpIdIn(a), (*otps)[0]->Id()) << "the one new code";
  // The nine saved codes were never mailed, so a single attempt in the outbox belongs to the one
  // issued here.
  ASSERT_TRUE(outbox->waitForAttempts(1));
  EXPECT_EQ(outbox->settledAttempts(), 1u) << "one mail";
}

}  // namespace
}  // namespace qs::apis
