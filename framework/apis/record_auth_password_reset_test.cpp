// Password reset through the router: the request's answers, mails and
// guard, the confirmation's checks, and what a reset ends.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "framework/apis/record_auth_password_reset.h"
#include "framework/apis/record_auth_verification.h"
#include "framework/apis/record_auth_verification_test_support.h"
#include "framework/core/field_password.h"

namespace qs::apis {
namespace {

using testing::MailFlowTest;

// Sends reset requests and confirmations as JSON through the router for one record, ann, set up
// afresh for each test, and checks the answer, the outbox, the guard in the app's store and the
// saved record. The guard and the mail are handled in the background after the 204, so tests wait
// on the outbox or poll the store before they look at them. Tokens come out of the mail or
// straight from ann, whose in-memory copy does not follow a reset, so stored changes are read
// through reload.
class PasswordResetTest : public MailFlowTest {
 protected:
  void SetUp() override {
    MailFlowTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    ann = createAuthRecord("users", "ann@example.com");
    buildWithGuardedRoute();
  }

  testing::Response requestReset(std::string_view email = "ann@example.com") {
    return post("users", "request-password-reset", "{\"email\":\"" + std::string(email) + "\"}");
  }
  testing::Response confirm(const std::string& token, const std::string& password, const std::string& confirmation) {
    // The values are spliced in unescaped, so a quote or backslash in an argument would break the
    // JSON.
    return post("users", "confirm-password-reset",
                "{\"token\":\"" + token + "\",\"password\":\"" + password + "\",\"passwordConfirm\":\"" +
                    confirmation + "\"}");
  }

  core::RecordPtr ann;
};

TEST_F(PasswordResetTest, RequestsAnswerAlikeAndMailOncePerGuard) {
  const std::string guard = resendGuardKey(kPasswordResetGuardPrefix, ann->Collection()->Id, ann->Id);
  // The unknown address goes first, then ann twice: her first request raises the guard, her second
  // falls under it.
  for (const char* email : {"nobody@example.com", "ann@example.com", "ann@example.com"}) {
    auto res = requestReset(email);
    EXPECT_EQ(res.code, 204) << email;
    EXPECT_EQ(res.body, "");
    // The guard goes up in the background, before the mail goes.
    if (std::string_view(email) == "ann@example.com") {
      ASSERT_TRUE(testing::eventually([&] { return app->Store().Has(guard); }));
    }
  }
  ASSERT_TRUE(outbox->waitForAttempts(1));
  // Three requests leave one mail: one address has no record and the repeat is held back by the
  // guard.
  EXPECT_EQ(outbox->settledAttempts(), 1u);
  EXPECT_EQ(outbox->sent()[0].To.at(0).Address, "ann@example.com");
}

TEST_F(PasswordResetTest, AFailedMailDoesNotBlockTheNextRequest) {
  outbox->failNext(1);
  ASSERT_EQ(requestReset().code, 204);
  ASSERT_TRUE(outbox->waitForAttempts(1));
  // The guard was up while the mail was tried, and goes once it failed.
  const std::string guard = resendGuardKey(kPasswordResetGuardPrefix, ann->Collection()->Id, ann->Id);
  // The guard falls only after the failed attempt, so a request sent too early would be swallowed
  // and no second attempt would come.
  ASSERT_TRUE(testing::eventually([&] { return !app->Store().Has(guard); }));
  ASSERT_EQ(requestReset().code, 204);
  EXPECT_TRUE(outbox->waitForAttempts(2));
  // Attempts count failures too: two tries, of which only the second was sent.
  EXPECT_EQ(outbox->sent().size(), 1u);
}

TEST_F(PasswordResetTest, OffWithoutPasswordSignIn) {
  editCollection("users", [](core::Collection& c) { c.PasswordAuth.Enabled = false; });
  auto res = requestReset();
  EXPECT_EQ(res.code, 400);
  EXPECT_EQ(messageOf(res), "The collection is not configured to allow password authentication.");
}

TEST_F(PasswordResetTest, TheConfirmationChecksItsFields) {
  editCollection("users", [](core::Collection& c) {
    auto field = std::dynamic_pointer_cast<core::PasswordField>(c.Fields.GetByName("password"));
    ASSERT_TRUE(field);
    // With 10 as the minimum, "short-pw" (8 characters) is refused and "new-password-1" (14)
    // passes.
    field->Min = 10;
  });
  auto admin = createSuperuser("root@example.com");
  // Two cases share this token, which works because a refused confirmation leaves it valid.
  const std::string good = *ann->NewPasswordResetToken();
  struct Case {
    const char* name;
    std::string token;
    std::string password;
    std::string confirmation;
    const char* key;
    const char* code;
  } cases[] = {
      {"no token", "", "new-password-1", "new-password-1", "token", "validation_required"},
      {"a verification token", *ann->NewVerificationToken(), "new-password-1", "new-password-1", "token",
       "validation_invalid_token"},
      {"another collection's token", *admin->NewPasswordResetToken(), "new-password-1", "new-password-1", "token",
       "validation_token_collection_mismatch"},
      {"shorter than the field's minimum", good, "short-pw", "short-pw", "password", "validation_length_out_of_range"},
      {"confirmation differs", good, "new-password-1", "new-password-2", "passwordConfirm",
       "validation_values_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = confirm(c.token, c.password, c.confirmation);
    EXPECT_EQ(res.code, 400);
    EXPECT_EQ(fieldErrorCode(res, c.key), c.code) << res.body;
  }
  EXPECT_TRUE(reload(ann)->ValidatePassword("1234567890")) << "nothing changed";
}

TEST_F(PasswordResetTest, AResetEndsEveryEarlierToken) {
  const std::string auth = tokenOf(ann);
  const std::string verification = *ann->NewVerificationToken();
  const std::string emailChange = *ann->NewEmailChangeToken("new@example.com");
  ASSERT_EQ(requestReset().code, 204);
  ASSERT_TRUE(outbox->waitForAttempts(1));
  const std::string reset = tokenInMail(outbox->sent()[0]);
  // Made directly from the record, since the guard would hold back a second mail.
  const std::string secondReset = *ann->NewPasswordResetToken();
  const std::string guard = resendGuardKey(kPasswordResetGuardPrefix, ann->Collection()->Id, ann->Id);
  // The guard must be seen up first, or the later check that the reset cleared it could pass
  // without it ever having been set.
  ASSERT_TRUE(testing::eventually([&] { return app->Store().Has(guard); }));

  auto res = confirm(reset, "new-password-1", "new-password-1");
  ASSERT_EQ(res.code, 204) << res.body;
  auto fresh = reload(ann);
  EXPECT_TRUE(fresh->ValidatePassword("new-password-1"));
  EXPECT_TRUE(fresh->Verified()) << "the token reached the record's address";
  EXPECT_FALSE(app->Store().Has(guard));

  EXPECT_FALSE(tokenWorks(auth));
  EXPECT_EQ(confirm(secondReset, "new-password-2", "new-password-2").code, 400);
  EXPECT_EQ(post("users", "confirm-verification", "{\"token\":\"" + verification + "\"}").code, 400);
  // Carries the new password, so the refusal comes from the token and not from a wrong password.
  EXPECT_EQ(post("users", "confirm-email-change", "{\"token\":\"" + emailChange + "\",\"password\":\"new-password-1\"}")
                .code,
            400);
  EXPECT_EQ(signIn("users", "ann@example.com", "new-password-1").code, 200);
}

}  // namespace
}  // namespace qs::apis
