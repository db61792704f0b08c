// The resend guards of the flows that mail a record a link (verification,
// password reset, e-mail change) under bursts: requests that arrive
// together, and requests sent one after another without a pause, send one
// mail per record and guard period.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/record_auth_email_change.h"
#include "framework/apis/record_auth_verification.h"
#include "framework/apis/record_auth_verification_test_support.h"
#include "framework/apis/request_gate_test_support.h"

namespace qs::apis {
namespace {

using testing::MailFlowTest;
using testing::Rendezvous;

class MailGuardTest : public MailFlowTest {
 protected:
  void SetUp() override {
    MailFlowTest::SetUp();
    if (HasFatalFailure()) return;
    buildWithGuardedRoute();
  }
  void TearDown() override {
    setResendGuardDuration(std::chrono::seconds(120));
    MailFlowTest::TearDown();
  }

  // A flow of one record: its request (the i-th of a burst), the hook its
  // handler triggers, and the answer of a request the guard holds back.
  struct Flow {
    const char* name;
    std::function<testing::Response(const core::RecordPtr& record, size_t i)> request;
    std::function<std::function<void()>(Rendezvous& meet)> meetInHook;
    int heldBack;
  };

  std::vector<Flow> flows() {
    auto email = [](const core::RecordPtr& r) { return "{\"email\":\"" + r->Email() + "\"}"; };
    return {
        {"verification",
         [=, this](const core::RecordPtr& r, size_t) { return post("users", "request-verification", email(r)); },
         [this](Rendezvous& meet) { return holdIn(app->OnRecordRequestVerificationRequest(), meet); }, 204},
        {"password reset",
         [=, this](const core::RecordPtr& r, size_t) { return post("users", "request-password-reset", email(r)); },
         [this](Rendezvous& meet) { return holdIn(app->OnRecordRequestPasswordResetRequest(), meet); }, 204},
        // A new address each time: the guard is the record's, whatever the
        // address it names.
        {"e-mail change",
         [this](const core::RecordPtr& r, size_t i) {
           return post("users", "request-email-change",
                       "{\"newEmail\":\"new" + std::to_string(i) + "-" + r->Email() + "\"}", tokenOf(r));
         },
         [this](Rendezvous& meet) { return holdIn(app->OnRecordRequestEmailChangeRequest(), meet); }, 429},
    };
  }

  // Binds the meeting point to the hook; gives what unbinds it.
  template <class Hook>
  static std::function<void()> holdIn(Hook hook, Rendezvous& meet) {
    const std::string id = hook.BindFunc(meet.holder());
    return [hook, id]() mutable { hook.Unbind({id}); };
  }

  // The mails the record's address or one derived from it got.
  size_t mailsFor(const core::RecordPtr& record) {
    (void)outbox->settledAttempts();
    size_t n = 0;
    for (const auto& m : outbox->sent()) {
      if (m.To.at(0).Address.ends_with(record->Email())) ++n;
    }
    return n;
  }

  // One request answered as sent, the others as the guard answers them
  // (which for the requests that name an address is the same 204).
  static void expectOneSentTheRestHeldBack(const std::vector<testing::Response>& answers, const Flow& flow) {
    const int sent = 204;
    EXPECT_EQ(testing::countStatus(answers, sent), flow.heldBack == sent ? answers.size() : 1u);
    for (const auto& a : answers) {
      if (a.code != sent) {
        EXPECT_EQ(a.code, flow.heldBack) << a.body;
      }
    }
  }
};

// Each burst for a record of its own: requests that arrive together, held
// once past the guard's check in the handler so that every one has seen it
// down before any sends; and requests sent one after another at once.
TEST_F(MailGuardTest, EveryBurstSendsOneMailPerRecord) {
  using Answers = std::vector<testing::Response>;
  struct Burst {
    const char* name;
    std::function<Answers(const Flow& flow, const core::RecordPtr& record)> send;
  } bursts[] = {
      {"together",
       [](const Flow& flow, const core::RecordPtr& record) {
         constexpr size_t kParallel = 8;
         Rendezvous meet(kParallel);
         auto release = flow.meetInHook(meet);
         auto answers = testing::runTogether(kParallel, [&](size_t i) { return flow.request(record, i); });
         release();
         return answers;
       }},
      {"back to back",
       [](const Flow& flow, const core::RecordPtr& record) {
         Answers answers;
         for (size_t i = 0; i < 5; ++i) answers.push_back(flow.request(record, i));
         return answers;
       }},
  };
  int n = 0;
  for (const auto& burst : bursts) {
    for (const auto& flow : flows()) {
      SCOPED_TRACE(std::string(flow.name) + ", " + burst.name);
      auto record = createAuthRecord("users", "burst" + std::to_string(++n) + "@example.com");
      expectOneSentTheRestHeldBack(burst.send(flow, record), flow);
      EXPECT_EQ(mailsFor(record), 1u);
    }
  }
}

TEST_F(MailGuardTest, TheEmailChangeGuardLapses) {
  setResendGuardDuration(std::chrono::milliseconds(50));
  auto ann = createAuthRecord("users", "ann@example.com");
  const std::string guard = resendGuardKey(kEmailChangeGuardPrefix, ann->Collection()->Id, ann->Id);
  ASSERT_EQ(post("users", "request-email-change", R"({"newEmail":"first@example.com"})", tokenOf(ann)).code, 204);
  ASSERT_TRUE(testing::eventually([&] { return !app->Store().Has(guard); })) << "removed by its timer";
  setResendGuardDuration(std::chrono::minutes(10));
  EXPECT_EQ(post("users", "request-email-change", R"({"newEmail":"second@example.com"})", tokenOf(ann)).code, 204);
  auto held = post("users", "request-email-change", R"({"newEmail":"third@example.com"})", tokenOf(ann));
  EXPECT_EQ(held.code, 429);
  EXPECT_EQ(messageOf(held), "Too many email change requests, please try again later.");
  EXPECT_EQ(outbox->settledAttempts(), 2u);
}

}  // namespace
}  // namespace qs::apis
