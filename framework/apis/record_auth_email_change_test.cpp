// E-mail change through the router: the request's checks and mail, the
// confirmation's token and password checks, and what a change ends.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "framework/apis/record_auth_email_change.h"
#include "framework/apis/record_auth_verification.h"
#include "framework/apis/record_auth_verification_test_support.h"

namespace qs::apis {
namespace {

using testing::MailFlowTest;

// Fixture with two records of the same collection: ann asks for the changes, while bob only holds
// an address that is already in use.
class EmailChangeTest : public MailFlowTest {
 protected:
  void SetUp() override {
    MailFlowTest::SetUp();
    // A fatal assertion in the base setup returns from that function alone, so without this check
    // the records would be created on a half-built fixture.
    if (HasFatalFailure()) return;
    ann = createAuthRecord("users", "ann@example.com");
    bob = createAuthRecord("users", "bob@example.com");
    buildWithGuardedRoute();
  }

  // An empty token sends the request without a signed-in record. The address goes into the JSON
  // unescaped, so it must hold no quotes or backslashes.
  testing::Response requestChange(const std::string& newEmail, const std::string& token) {
    return post("users", "request-email-change", "{\"newEmail\":\"" + newEmail + "\"}", token);
  }
  // Sends no sign-in token, since the confirmation token alone names the record. The default
  // password has to match the one createAuthRecord gives.
  testing::Response confirm(const std::string& token, const std::string& password = "1234567890") {
    return post("users", "confirm-email-change", "{\"token\":\"" + token + "\",\"password\":\"" + password + "\"}");
  }

  core::RecordPtr ann;
  core::RecordPtr bob;
};

TEST_F(EmailChangeTest, TheRequestChecksTheNewAddress) {
  const std::string token = tokenOf(ann);
  EXPECT_EQ(requestChange("new@example.com", "").code, 401);
  EXPECT_EQ(requestChange("new@example.com", tokenOf(createSuperuser("root@example.com"))).code, 403)
      << "only records of the collection";

  // Each address passes the rules before the one it should fail, as only the first failure is
  // reported. For example, bob's address is present, well formed and not ann's own, so it gets as
  // far as the lookup by other record.
  struct Case {
    const char* email;
    const char* code;
  } cases[] = {
      {"", "validation_required"},
      {"not-an-address", "validation_is_email"},
      {"ann@example.com", "validation_not_in_invalid"},
      {"bob@example.com", "validation_invalid_new_email"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    auto res = requestChange(c.email, token);
    EXPECT_EQ(res.code, 400);
    EXPECT_EQ(fieldErrorCode(res, "newEmail"), c.code) << res.body;
  }
  // Refused forms return before the hook, so no mail is queued and no guard is claimed; a claimed
  // guard would also turn the later cases into 429.
  EXPECT_EQ(outbox->settledAttempts(), 0u);
}

TEST_F(EmailChangeTest, TheMailGoesToTheNewAddressBeforeTheAnswer) {
  // A mail that failed leaves no resend guard behind: the next request
  // may mail at once.
  outbox->failNext(1);
  auto res = requestChange("other@example.com", tokenOf(ann));
  EXPECT_EQ(res.code, 400);
  EXPECT_EQ(messageOf(res), "Failed to request email change.");

  // The mail job releases the guard before it delivers the failure, so by the time the first
  // answer arrives this request can no longer be held back with a 429.
  res = requestChange("new@example.com", tokenOf(ann));
  ASSERT_EQ(res.code, 204) << res.body;
  auto mails = outbox->sent();
  ASSERT_EQ(mails.size(), 1u) << "sent while the request waited";
  EXPECT_EQ(mails[0].To.at(0).Address, "new@example.com");
  EXPECT_EQ(reload(ann)->Email(), "ann@example.com") << "nothing changes before the confirmation";
}

TEST_F(EmailChangeTest, TheConfirmationChecksTokenAndPassword) {
  auto admin = createSuperuser("root@example.com");
  // Issued while the address is still free and taken by another record on the next line; the order
  // matters because the confirmation looks the address up again.
  const std::string taken = *ann->NewEmailChangeToken("later@example.com");
  createAuthRecord("users", "later@example.com");
  struct Case {
    const char* name;
    std::string token;
    std::string password;
    const char* key;
    const char* code;
  } cases[] = {
      {"no new address", *ann->NewVerificationToken(), "1234567890", "token", "validation_invalid_token_payload"},
      {"another collection's token", *admin->NewEmailChangeToken("x@example.com"), "1234567890", "token",
       "validation_token_collection_mismatch"},
      {"address taken since", taken, "1234567890", "token", "validation_invalid_token_email"},
      {"wrong password", *ann->NewEmailChangeToken("new@example.com"), "wrong-password", "password",
       "validation_invalid_password"},
  };
  // An unresolved token makes the password field fail too, so each case checks just its own key.
  // No case succeeds, which keeps ann's token key, and with it the tokens made above, valid
  // throughout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = confirm(c.token, c.password);
    EXPECT_EQ(res.code, 400);
    EXPECT_EQ(fieldErrorCode(res, c.key), c.code) << res.body;
  }
}

TEST_F(EmailChangeTest, AConfirmedChangeEndsTheEarlierTokens) {
  // A sign-in token from before the change, used at the end to show that it dies together with the
  // mailed ones.
  const std::string auth = tokenOf(ann);
  // The second request waits out the record's resend guard.
  const auto guardDuration = setResendGuardDuration(std::chrono::milliseconds(50));
  const std::string guard = resendGuardKey(kEmailChangeGuardPrefix, ann->Collection()->Id, ann->Id);
  ASSERT_EQ(requestChange("first@example.com", auth).code, 204);
  ASSERT_TRUE(testing::eventually([&] { return !app->Store().Has(guard); }));
  // Puts back the duration the setter returned, so the 50 ms do not carry over into later tests.
  setResendGuardDuration(guardDuration);
  ASSERT_EQ(requestChange("second@example.com", auth).code, 204);
  auto mails = outbox->sent();
  ASSERT_EQ(mails.size(), 2u);

  auto res = confirm(tokenInMail(mails[0]));
  ASSERT_EQ(res.code, 204) << res.body;
  auto fresh = reload(ann);
  EXPECT_EQ(fresh->Email(), "first@example.com");
  EXPECT_TRUE(fresh->Verified());
  EXPECT_FALSE(tokenWorks(auth));

  // The second address is still free and the password is right, so only the renewed token key can
  // make this fail.
  res = confirm(tokenInMail(mails[1]));
  EXPECT_EQ(res.code, 400);
  EXPECT_EQ(fieldErrorCode(res, "token"), "validation_invalid_token") << "its token key is gone";
}

TEST_F(EmailChangeTest, SuperusersChangeTheirAddressDirectly) {
  auto admin = createSuperuser("root@example.com");
  // Token and body are both valid, which leaves the collection itself as the reason for the
  // refusal; the handler checks it before reading the form.
  auto res = post(core::kSuperusersCollectionName, "request-email-change", R"({"newEmail":"new@example.com"})",
                  tokenOf(admin));
  EXPECT_EQ(res.code, 400);
  EXPECT_EQ(messageOf(res), "All superusers can change their emails directly.");
}

}  // namespace
}  // namespace qs::apis
