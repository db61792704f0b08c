// Token confirmations that arrive together: one token changes the record
// once, and the confirmations that lose answer as a spent token does.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/record_auth_verification_test_support.h"
#include "framework/apis/request_gate_test_support.h"

namespace qs::apis {
namespace record_auth_confirm_race_test {

using testing::MailFlowTest;
using testing::RequestGate;
using testing::Response;
using testing::runTogether;

// A request: its method, path, body and token. The first of a race is the
// one the gate lets through first.
struct Call {
  // A non-empty token is sent as the Authorization header. The confirm calls leave it empty, since
  // theirs travels in the body.
  std::string method, path, body, token;
};

// Runs several requests against one record at the same moment. race() binds a shared gate to the
// request hooks, sends each call on its own and returns the answers in the order of the calls, so
// an index names both a call and its response.
class ConfirmRaceTest : public MailFlowTest {
 protected:
  void SetUp() override {
    MailFlowTest::SetUp();
    if (HasFatalFailure()) return;
    buildWithGuardedRoute();
  }

  // Sends the calls together, each held by a gate in the confirmation and
  // update request hooks.
  std::vector<Response> race(const std::vector<Call>& calls) {
    // Sized to the number of calls, so each of them has to get as far as one of the four hooks
    // below; a call refused earlier would not arrive at the gate. The hooks share ownership of it.
    auto gate = std::make_shared<RequestGate>(static_cast<int>(calls.size()));
    // Takes its event by auto because the four hooks pass different event types; all that is used
    // of them is Req and Next.
    auto held = [gate](auto& e) {
      const bool first = e.Req->Request->Headers.Get(testing::kGateFirstHeader) == "1";
      // The rest of the chain, with the write, runs inside the gate. By then each request has
      // loaded its record and passed its token check, which is the state the race needs.
      return gate->pass(*e.Req, first, [&e] { return e.Next(); });
    };
    const std::string reset = app->OnRecordConfirmPasswordResetRequest().BindFunc(held);
    const std::string change = app->OnRecordConfirmEmailChangeRequest().BindFunc(held);
    const std::string verify = app->OnRecordConfirmVerificationRequest().BindFunc(held);
    const std::string update = app->OnRecordUpdateRequest().BindFunc(held);
    std::vector<std::function<Response()>> sends;
    for (size_t i = 0; i < calls.size(); ++i) {
      // Each sender holds its own copy of the call, and just the one at index 0 sets the header
      // that the gate reads as "first".
      sends.emplace_back([this, call = calls[i], first = i == 0] {
        auto r = request(call.method, call.path, call.body);
        r.Headers.Set("Content-Type", "application/json");
        if (!call.token.empty()) r.Headers.Set("Authorization", call.token);
        if (first) r.Headers.Set(std::string(testing::kGateFirstHeader), "1");
        return serve(std::move(r));
      });
    }
    auto out = runTogether(sends);
    // Tests call race() more than once on the same app; a hook left bound would hold the next race
    // at this one's gate.
    app->OnRecordConfirmPasswordResetRequest().Unbind({reset});
    app->OnRecordConfirmEmailChangeRequest().Unbind({change});
    app->OnRecordConfirmVerificationRequest().Unbind({verify});
    app->OnRecordUpdateRequest().Unbind({update});
    return out;
  }

  static Call confirm(std::string_view action, std::string body) {
    return {"POST", "/api/collections/users/" + std::string(action), std::move(body), ""};
  }
};

// One kind of confirmation: how to build its competing calls, the message the losers get, and what
// the record must look like afterwards.
struct Flow {
  const char* name;
  // The calls for a fresh, unverified record of "users".
  std::function<std::vector<Call>(const core::RecordPtr&)> calls;
  const char* spentMessage;
  // What holds for the record after the winner's call (its index).
  std::function<void(const core::RecordPtr& stored, size_t winner)> kept;
};

TEST_F(ConfirmRaceTest, OneTokenConfirmsOnce) {
  const std::vector<Flow> flows = {
      {"password reset",
       [](const core::RecordPtr& r) {
         // Made once outside the loop, so that all four calls compete for the same token. Their
         // passwords differ, new-pass-0 to new-pass-3, so the stored one tells whose write was
         // kept: if call 2 answered 204, it must be new-pass-2.
         const std::string token = *r->NewPasswordResetToken();
         std::vector<Call> out;
         for (int i = 0; i < 4; ++i) {
           const std::string pw = "new-pass-" + std::to_string(i);
           out.push_back(confirm("confirm-password-reset", R"({"token":")" + token + R"(","password":")" + pw +
                                                               R"(","passwordConfirm":")" + pw + R"("})"));
         }
         return out;
       },
       "Invalid or expired password reset token.",
       [](const core::RecordPtr& stored, size_t winner) {
         EXPECT_TRUE(stored->ValidatePassword("new-pass-" + std::to_string(winner)))
             << "the password of the confirmation answered as done";
       }},
      {"e-mail change",
       [](const core::RecordPtr& r) {
         // The new address is given when the token is made, and the body adds the record's current
         // password. The four calls are identical, so the check below has no use for the winner's
         // index.
         const std::string token = *r->NewEmailChangeToken("moved-" + r->Id + "@example.com");
         return std::vector<Call>(
             4, confirm("confirm-email-change", R"({"token":")" + token + R"(","password":"1234567890"})"));
       },
       "Invalid or expired token.",
       [](const core::RecordPtr& stored, size_t) {
         EXPECT_EQ(stored->Email(), "moved-" + stored->Id + "@example.com");
         EXPECT_TRUE(stored->Verified());
       }},
  };
  for (const auto& flow : flows) {
    SCOPED_TRACE(flow.name);
    auto record = createAuthRecord("users", std::string("race-") + flow.name[0] + "@example.com");
    const std::string before = record->TokenKey();
    auto res = race(flow.calls(record));
    size_t winners = 0, winner = 0;
    for (size_t i = 0; i < res.size(); ++i) {
      // A 204 marks the confirmation that wrote. All other answers must be the 400 of a spent
      // token, not a general failure of the save.
      if (res[i].code == 204) {
        ++winners;
        winner = i;
        continue;
      }
      EXPECT_EQ(res[i].code, 400) << res[i].body;
      EXPECT_EQ(messageOf(res[i]), flow.spentMessage) << res[i].body;
    }
    EXPECT_EQ(winners, 1u);
    auto stored = reload(record);
    ASSERT_TRUE(stored);
    // The renewed key is what spends the token: a later confirmation compares the key it loaded
    // with this one and is refused.
    EXPECT_NE(stored->TokenKey(), before);
    flow.kept(stored, winner);
  }
}

TEST_F(ConfirmRaceTest, AVerificationConfirmsOnce) {
  // The confirmation renews the token key, with or without password
  // sign-in: of confirmations of one token together one wins.
  for (const bool passwordAuth : {false, true}) {
    SCOPED_TRACE(passwordAuth ? "with password sign-in" : "without password sign-in");
    editCollection("users", [&](core::Collection& c) { c.PasswordAuth.Enabled = passwordAuth; });
    // Both rounds create their record in the same collection, so each needs an address of its own.
    auto record = createAuthRecord("users", passwordAuth ? "unverified-1@example.com" : "unverified-0@example.com");
    const std::string token = *record->NewVerificationToken();
    auto res = race(std::vector<Call>(4, confirm("confirm-verification", R"({"token":")" + token + R"("})")));
    size_t winners = 0;
    for (const auto& r : res) {
      if (r.code == 204) {
        ++winners;
        continue;
      }
      EXPECT_EQ(r.code, 400) << r.body;
      EXPECT_EQ(messageOf(r), "Invalid or expired verification token.") << r.body;
    }
    EXPECT_EQ(winners, 1u);
    EXPECT_TRUE(reload(record)->Verified());
  }
}

// An old session's profile updates pass their token check before the reset writes, and are saved
// after it. If such an update wrote back the record as it had loaded it, the old password and
// token key would return.
TEST_F(ConfirmRaceTest, AResetIsNotUndoneByProfileUpdatesOfTheOldSession) {
  auto record = createAuthRecord("users", "victim@example.com");
  const std::string stolen = tokenOf(record);
  const std::string reset = *record->NewPasswordResetToken();
  // The reset goes in at index 0, so the gate lets it through ahead of the four updates.
  std::vector<Call> calls{confirm("confirm-password-reset", R"({"token":")" + reset +
                                                                R"(","password":"new-pass-123","passwordConfirm":"new-pass-123"})")};
  for (int i = 0; i < 4; ++i) {
    calls.push_back({"PATCH", "/api/collections/users/records/" + record->Id,
                     R"({"name":"profile )" + std::to_string(i) + R"("})", stolen});
  }
  auto res = race(calls);
  // Only the reset's status is checked; whether an update is refused or saved is left open, as
  // long as the record below keeps what the reset wrote.
  ASSERT_EQ(res[0].code, 204) << res[0].body;
  auto stored = reload(record);
  EXPECT_TRUE(stored->ValidatePassword("new-pass-123"));
  EXPECT_FALSE(stored->ValidatePassword("1234567890"));
  // Token and password are checked apart, since a restored token key would revive the old session
  // even with the new password in place.
  EXPECT_FALSE(tokenWorks(stolen)) << "the stolen session ended with the reset";
}

}  // namespace record_auth_confirm_race_test
}  // namespace qs::apis
