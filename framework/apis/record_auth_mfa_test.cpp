// The multi-factor gate of the auth response: a first factor answers 401
// with the id of an MFA record, a second one of another method completes
// it. The one-time-password sign-in stands in for the second method
// through a test route that signs in with the "otp" method.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/record_auth_test_support.h"
#include "framework/tools/sqldb/builder.h"

namespace qs::apis {
namespace {

using testing::RecordAuthTest;

// Runs each test against a "users" collection that demands a second factor, with two records, ann
// and bob, to sign in. A test usually opens an MFA record through firstFactor, then hands its id
// to passwordWith or otpWith and checks the answer. It then reads mfasOf and originsOf to see what
// the attempt left stored.
class MFATest : public RecordAuthTest {
 protected:
  void SetUp() override {
    RecordAuthTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    editCollection("users", [](core::Collection& c) {
      c.MFA.Enabled = true;
      c.MFA.Duration = 600;
      c.OTP.Enabled = true;  // a second method
    });
    ann = createAuthRecord("users", "ann@example.com");
    bob = createAuthRecord("users", "bob@example.com");
    buildWithGuardedRoute([](core::ApiRouter& r) {
      // The route takes the record by its id and checks no credential; the sign-in is decided by
      // RecordAuthResponse alone, which sees the method as "otp".
      r.Group("/api").POST("/collections/{collection}/test-otp/{id}", [](core::RequestEvent& e) -> Status {
        QS_ASSIGN_OR_RETURN(auto collection, findAuthCollection(e));
        auto record = e.App->FindRecordById(collection, e.Request->PathValue("id"));
        if (!record) return fail(e.NotFoundError("", record.error()));
        return RecordAuthResponse(e, *record, kAuthMethodOTP, Any());
      });
    });
  }

  // The MFA id travels in the query here and in the JSON body in otpWith, so the two helpers cover
  // both places. Neither escapes it, so pass plain ids.
  testing::Response passwordWith(const std::string& mfaId, const core::RecordPtr& who) {
    return send("POST", "/api/collections/users/auth-with-password?mfaId=" + mfaId,
                R"({"identity":")" + who->Email() + R"(","password":"1234567890"})");
  }
  testing::Response otpWith(const std::string& mfaId, const core::RecordPtr& who) {
    return send("POST", "/api/collections/users/test-otp/" + who->Id, R"({"mfaId":")" + mfaId + R"("})");
  }

  // The id of the MFA record a first factor of `who` opened.
  std::string firstFactor(const core::RecordPtr& who) {
    auto res = signIn("users", who->Email());
    EXPECT_EQ(res.code, 401) << res.body;
    auto doc = parsed(res);
    // An answer without an id gives "" instead of an exception from at(), and the test carries on
    // to its own assertions.
    if (!doc.is_object() || !doc.as_object().contains("mfaId")) return "";
    std::string id(doc.at("mfaId").as_string());
    // The whole body is compared, so a 401 that also carried a token or the record would fail
    // here.
    EXPECT_EQ(res.body, "{\"mfaId\":\"" + id + "\"}\n");
    return id;
  }

  core::RecordPtr ann;
  core::RecordPtr bob;
};

TEST_F(MFATest, ASecondMethodCompletesTheFirst) {
  const std::string mfaId = firstFactor(ann);
  auto mfas = mfasOf(ann);
  ASSERT_EQ(mfas.size(), 1u);
  EXPECT_EQ(mfas[0]->Id(), mfaId);
  EXPECT_EQ(mfas[0]->Method(), "password");
  EXPECT_EQ(mfas[0]->CollectionRef(), ann->Collection()->Id);
  EXPECT_TRUE(originsOf(ann).empty()) << "no device is recorded before the sign-in completes";

  // The id is valid and belongs to ann, but its record was opened by "password", so the same
  // method cannot complete it.
  auto res = passwordWith(mfaId, ann);
  EXPECT_EQ(res.code, 400);
  EXPECT_EQ(res.body,
            "{\"data\":{},\"message\":\"A different authentication method is required.\",\"status\":400}\n");
  ASSERT_EQ(mfasOf(ann).size(), 1u) << "the MFA record stays usable";

  res = otpWith(mfaId, ann);
  ASSERT_EQ(res.code, 200) << res.body;
  EXPECT_TRUE(tokenWorks(tokenIn(res)));
  EXPECT_TRUE(mfasOf(ann).empty()) << "used up";
  EXPECT_EQ(otpWith(mfaId, ann).code, 400) << "and not usable again";
}

TEST_F(MFATest, TheIdMayComeInTheQueryOrTheBodyAndEitherMethodMayBeFirst) {
  // The empty body carries no mfaId, which makes this a first factor although the method is "otp".
  auto first = send("POST", "/api/collections/users/test-otp/" + ann->Id, "");
  ASSERT_EQ(first.code, 401) << first.body;
  const std::string mfaId(parsed(first).at("mfaId").as_string());
  auto res = passwordWith(mfaId, ann);
  EXPECT_EQ(res.code, 200) << res.body;
}

TEST_F(MFATest, RefusedSecondFactors) {
  // Both ids come from a password sign-in and are tried with "otp", so no refusal below can be due
  // to a repeated method.
  const std::string bobsId = firstFactor(bob);
  const std::string expiredId = firstFactor(ann);
  auto db = app->DB();
  ASSERT_TRUE(db);
  // Backdating the row puts it far beyond the Duration of 600 without any waiting.
  ASSERT_TRUE((*db)->NewQuery("UPDATE _mfas SET created = '2000-01-01 00:00:00.000Z' WHERE id = {:id}")
                  .Bind("id", expiredId)
                  .Execute());

  struct Case {
    const char* name;
    std::string mfaId;
    std::string message;
  } cases[] = {
      {"another user's", bobsId, "Invalid MFA session."},
      {"unknown", "nosuchmfa123456", "Invalid or expired MFA session."},
      {"expired", expiredId, "Invalid or expired MFA session."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = otpWith(c.mfaId, ann);
    EXPECT_EQ(res.code, 400);
    EXPECT_EQ(res.body, "{\"data\":{},\"message\":\"" + c.message + "\",\"status\":400}\n");
  }
  EXPECT_EQ(mfasOf(bob).size(), 1u) << "another user's MFA record is not consumed";
  EXPECT_TRUE(mfasOf(ann).empty()) << "an expired one is deleted";
  // Bob can still finish with his id after ann's failed attempt with it.
  EXPECT_EQ(otpWith(bobsId, bob).code, 200);
}

TEST_F(MFATest, TheRuleSelectsTheRecordsThatNeedASecondFactor) {
  editCollection("users", [](core::Collection& c) { c.MFA.Rule = "email = 'ann@example.com'"; });
  EXPECT_EQ(signIn("users", "ann@example.com").code, 401);
  EXPECT_EQ(signIn("users", "bob@example.com").code, 200);

  // A rule that cannot be evaluated refuses the sign-in (stored around
  // the validator, which would refuse it).
  auto users = app->FindCollectionByNameOrId("users");
  ASSERT_TRUE(users);
  (*users)->MFA.Rule = "nosuchfield = 1";
  ASSERT_TRUE(app->SaveNoValidate(*users));
  // Bob signed in with one factor a moment ago, so the 400 shows that a failing rule is not read
  // as "no second factor needed".
  auto res = signIn("users", "bob@example.com");
  EXPECT_EQ(res.code, 400);
  EXPECT_EQ(res.body, "{\"data\":{},\"message\":\"Failed to authenticate.\",\"status\":400}\n");
}

TEST_F(MFATest, AHookThatAnswersEndsTheSignIn) {
  app->OnRecordAuthRequest().BindFunc([](core::RecordAuthRequestEvent& e) -> Status {
    QS_TRY(e.Req->JSON(202, Any(Any::Map{{"custom", Any(true)}})));
    // The chain goes on after the answer is written, so the steps behind the hook must neither add
    // to the body nor open an MFA record, which ann would otherwise get.
    return e.Next();
  });
  auto res = signIn("users", "ann@example.com");
  EXPECT_EQ(res.code, 202);
  EXPECT_EQ(res.body, "{\"custom\":true}\n");
  EXPECT_TRUE(mfasOf(ann).empty());
  EXPECT_TRUE(originsOf(ann).empty());
}

}  // namespace
}  // namespace qs::apis
