// E-mail verification through the router: the request's answers and
// mails, the resend guard, and the confirmation's token checks.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "framework/core/unproven_password.h"

#include "framework/apis/record_auth_verification.h"
#include "framework/apis/record_auth_verification_test_support.h"

namespace qs::apis {
namespace {

using testing::MailFlowTest;

// Every test starts with the unverified record `ann` in "users" and the routes built. `ann` is the
// copy from creation, so a test reads what a confirmation stored through reload.
class VerificationTest : public MailFlowTest {
 protected:
  void SetUp() override {
    MailFlowTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function; without this check the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    ann = createAuthRecord("users", "ann@example.com");
    buildWithGuardedRoute();
  }
  void TearDown() override {
    // The duration is shared by the whole process, so the 50 ms or ten minutes set by one test
    // would reach the next.
    setResendGuardDuration(std::chrono::seconds(120));
    MailFlowTest::TearDown();
  }

  testing::Response requestVerification(std::string_view email = "ann@example.com") {
    // The address goes into the JSON unescaped, so it must hold no quote or backslash.
    return post("users", "request-verification", "{\"email\":\"" + std::string(email) + "\"}");
  }
  testing::Response confirm(const std::string& token) {
    return post("users", "confirm-verification", "{\"token\":\"" + token + "\"}");
  }

  core::RecordPtr ann;
};

// Three requests, one mail: the unknown address gets none, ann's first request gets one and her
// second meets the guard, though all three answer 204 with an empty body.
TEST_F(VerificationTest, RequestsAnswerAlikeAndMailOncePerGuard) {
  const std::string guard = resendGuardKey(kVerificationGuardPrefix, ann->Collection()->Id, ann->Id);
  for (const char* email : {"nobody@example.com", "ann@example.com", "ann@example.com"}) {
    auto res = requestVerification(email);
    EXPECT_EQ(res.code, 204) << email;
    EXPECT_EQ(res.body, "");
    // The guard goes up in the background, before the mail goes.
    if (std::string_view(email) == "ann@example.com") {
      // Waiting here makes sure the guard is up before ann's second request is posted.
      ASSERT_TRUE(testing::eventually([&] { return app->Store().Has(guard); }));
    }
  }
  ASSERT_TRUE(outbox->waitForAttempts(1));
  EXPECT_EQ(outbox->settledAttempts(), 1u) << "the second request met the guard";
  auto mails = outbox->sent();
  EXPECT_EQ(mails[0].To.at(0).Address, "ann@example.com");
  EXPECT_FALSE(tokenInMail(mails[0]).empty());
}

TEST_F(VerificationTest, TheGuardLapsesAndAConfirmationLiftsIt) {
  setResendGuardDuration(std::chrono::milliseconds(50));
  ASSERT_EQ(requestVerification().code, 204);
  ASSERT_TRUE(outbox->waitForAttempts(1));
  const std::string guard = resendGuardKey(kVerificationGuardPrefix, ann->Collection()->Id, ann->Id);
  ASSERT_TRUE(testing::eventually([&] { return app->Store().Has(guard); }));
  ASSERT_TRUE(testing::eventually([&] { return !app->Store().Has(guard); })) << "removed by its timer";
  // Long enough that the timer cannot lift this second guard during the test; when it is gone at
  // the end, the confirmation removed it.
  setResendGuardDuration(std::chrono::minutes(10));
  ASSERT_EQ(requestVerification().code, 204);
  ASSERT_TRUE(outbox->waitForAttempts(2));

  ASSERT_TRUE(testing::eventually([&] { return app->Store().Has(guard); }));
  ASSERT_EQ(confirm(tokenInMail(outbox->sent()[1])).code, 204);
  // Checked without waiting: the guard has to be gone by the time the confirmation has answered.
  EXPECT_FALSE(app->Store().Has(guard));
}

// The guard outlives a send that failed: the second request still answers 204, and the count of
// attempts stays at 1.
TEST_F(VerificationTest, AFailedMailBlocksTheNextRequestToo) {
  outbox->failNext(1);
  ASSERT_EQ(requestVerification().code, 204);
  ASSERT_TRUE(outbox->waitForAttempts(1));
  const std::string guard = resendGuardKey(kVerificationGuardPrefix, ann->Collection()->Id, ann->Id);
  ASSERT_TRUE(testing::eventually([&] { return app->Store().Has(guard); }));
  ASSERT_EQ(requestVerification().code, 204);
  EXPECT_EQ(outbox->settledAttempts(), 1u);
}

// The answer is the same 204 as for an unverified record, so only the unused outbox shows the
// difference.
TEST_F(VerificationTest, AVerifiedRecordGetsNoMail) {
  ann->SetVerified(true);
  ASSERT_TRUE(app->Save(ann));
  EXPECT_EQ(requestVerification().code, 204);
  EXPECT_EQ(outbox->settledAttempts(), 0u);
}

TEST_F(VerificationTest, TheConfirmationChecksItsToken) {
  auto bob = createAuthRecord("users", "bob@example.com");
  auto admin = createSuperuser("root@example.com");
  // A well-signed token that names an address the record no longer has.
  const std::string otherAddress = *security::NewJWT(
      Any::Map{{"type", Any(std::string("verification"))},
               {"id", Any(bob->Id)},
               {"collectionId", Any(bob->Collection()->Id)},
               {"email", Any(std::string("bob-old@example.com"))}},
      bob->TokenKey() + bob->Collection()->VerificationToken.Secret, std::chrono::minutes(5));

  // The rows reach ever later checks. "not-a-token" already fails on its claims, ann's password
  // reset token is of the wrong kind for the lookup in tokenRecord, and the superuser's token
  // passes that lookup but belongs to another collection.
  struct Case {
    const char* name;
    std::string token;
    const char* code;
  } cases[] = {
      {"empty", "", "validation_required"},
      {"no token at all", "not-a-token", "validation_invalid_token_claims"},
      {"another kind", *ann->NewPasswordResetToken(), "validation_invalid_token"},
      {"another collection", *admin->NewVerificationToken(), "validation_token_collection_mismatch"},
      {"another address", otherAddress, "validation_token_email_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = confirm(c.token);
    EXPECT_EQ(res.code, 400);
    EXPECT_EQ(messageOf(res), "An error occurred while validating the submitted data.");
    EXPECT_EQ(fieldErrorCode(res, "token"), c.code) << res.body;
  }

  // The refused tokens left ann as she was, so a proper one still confirms her.
  auto res = confirm(*ann->NewVerificationToken());
  ASSERT_EQ(res.code, 204) << res.body;
  EXPECT_TRUE(reload(ann)->Verified());
}

// Proving the address by the link ends every session opened before it (a
// new token key) and keeps the password: the link shows the mailbox, not
// who chose the password. A password not shown with the proof is
// remembered as chosen before it; a collection without password sign-in
// has no use for one and gets a random password.
TEST_F(VerificationTest, TheLinkEndsTheSessionsAndKeepsThePassword) {
  struct Case {
    const char* name;
    bool passwordAuth;
    bool signedIn;
    bool passwordStays;
    bool remembersUnproven;
  } cases[] = {
      {"by a guest", true, false, true, true},
      {"signed in as the record", true, true, true, false},
      {"signed in, without password sign-in", false, true, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    editCollection("users", [&](core::Collection& col) { col.PasswordAuth.Enabled = c.passwordAuth; });
    // Each row gets a record of its own, proof0 to proof2, that has not been confirmed yet.
    auto record = createAuthRecord("users", "proof" + std::to_string(n++) + "@example.com");
    const std::string before = tokenOf(record);
    const std::string token = *record->NewVerificationToken();
    auto res = post("users", "confirm-verification", "{\"token\":\"" + token + "\"}", c.signedIn ? before : "");
    ASSERT_EQ(res.code, 204) << res.body;
    auto fresh = reload(record);
    EXPECT_TRUE(fresh->Verified());
    EXPECT_EQ(fresh->ValidatePassword("1234567890"), c.passwordStays);
    // In the last row nothing is remembered, since a random password replaced the one chosen
    // before the proof.
    EXPECT_EQ(*core::PasswordUnproven(*app, *fresh), c.remembersUnproven);
    EXPECT_FALSE(tokenWorks(before)) << "the session from before the proof";
    // The confirmation renewed the token key this token was signed with, so a second use is
    // refused.
    EXPECT_EQ(confirm(token).code, 400) << "the token serves once";
  }
}

// Signed in as someone else, the confirmation shows nothing of the
// record's password: it stays, remembered as unproven.
TEST_F(VerificationTest, SignedInAsAnotherRecordTheConfirmationRemembersThePasswordAsUnproven) {
  auto bob = createAuthRecord("users", "bob@example.com");
  auto res = post("users", "confirm-verification", "{\"token\":\"" + *ann->NewVerificationToken() + "\"}",
                  tokenOf(bob));
  ASSERT_EQ(res.code, 204) << res.body;
  auto fresh = reload(ann);
  EXPECT_TRUE(fresh->ValidatePassword("1234567890"));
  EXPECT_TRUE(*core::PasswordUnproven(*app, *fresh));
  // Bob's sign-in still works: only the confirmed record's token key is renewed.
  EXPECT_TRUE(tokenWorks(tokenOf(bob)));
}

// The guest's side of the last row above: without password sign-in in the collection, the password
// is replaced whether or not the request is signed in.
TEST_F(VerificationTest, WithoutPasswordSignInTheConfirmationReplacesThePassword) {
  editCollection("users", [](core::Collection& c) { c.PasswordAuth.Enabled = false; });
  const std::string oldAuthToken = tokenOf(ann);
  ASSERT_EQ(confirm(*ann->NewVerificationToken()).code, 204);
  auto fresh = reload(ann);
  EXPECT_TRUE(fresh->Verified());
  EXPECT_FALSE(fresh->ValidatePassword("1234567890"));
  EXPECT_FALSE(tokenWorks(oldAuthToken));
}

TEST_F(VerificationTest, SuperusersAreVerifiedByDefault) {
  auto admin = createSuperuser("root@example.com");
  for (const char* action : {"request-verification", "confirm-verification"}) {
    // The body holds both fields with good values, so either route finds what it reads and the
    // refusal comes from the collection alone.
    auto res = post(core::kSuperusersCollectionName, action,
                    "{\"email\":\"root@example.com\",\"token\":\"" + *admin->NewVerificationToken() + "\"}");
    EXPECT_EQ(res.code, 400) << action;
    EXPECT_EQ(messageOf(res), "All superusers are verified by default.");
  }
}

}  // namespace
}  // namespace qs::apis
