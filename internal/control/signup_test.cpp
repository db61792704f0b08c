#include "internal/control/signup.h"

#include <latch>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "framework/tools/mailer/message.h"
#include "internal/control/control_test_support.h"

namespace tavix::control::invitations {
namespace {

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

}  // namespace
}  // namespace tavix::control::invitations
