// The devices a record signs in from (auth origins) and the new-device
// alert mail.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/record_auth_verification_test_support.h"
#include "framework/apis/request_gate_test_support.h"

namespace qs::apis {
namespace {

using testing::Device;
using testing::RecordAuthTest;

// Signs one user of "users" in from chosen devices, then reads the stored origins and the mails
// sent. The record is created before the routes are built, and each test starts with no known
// device.
class AuthAlertTest : public RecordAuthTest {
 protected:
  void SetUp() override {
    RecordAuthTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // lines below would run on a half-built app.
    if (HasFatalFailure()) return;
    ann = createAuthRecord("users", "ann@example.com");
    buildWithGuardedRoute();
  }

  int signInFrom(const Device& device) { return signIn("users", "ann@example.com", "1234567890", device).code; }

  // Keeps the order of originsOf, newest first, which the trimming test relies on.
  std::vector<std::string> fingerprints() {
    std::vector<std::string> out;
    for (const auto& o : originsOf(ann)) out.push_back(o->Fingerprint());
    return out;
  }

  core::RecordPtr ann;
};

TEST_F(AuthAlertTest, OnlyASecondDeviceIsNews) {
  const Device laptop{"192.0.2.10", "laptop-browser"};
  const Device phone{"192.0.2.10", "phone-browser"};
  // The phone shares the laptop's address and this device shares its browser, so each half of the
  // fingerprint is shown to make a new device by itself.
  const Device elsewhere{"198.51.100.7", "laptop-browser"};

  ASSERT_EQ(signInFrom(laptop), 200);
  EXPECT_EQ(originsOf(ann).size(), 1u);
  EXPECT_TRUE(mails->sent.empty()) << "the first device is no news";

  ASSERT_EQ(signInFrom(laptop), 200);
  EXPECT_EQ(originsOf(ann).size(), 1u);
  EXPECT_TRUE(mails->sent.empty()) << "a known device";

  for (const auto& device : {phone, elsewhere}) {
    SCOPED_TRACE(device.userAgent + " " + device.ip);
    // Emptied on each round, so that the count below covers this device's sign-in alone.
    mails->sent.clear();
    ASSERT_EQ(signInFrom(device), 200);
    ASSERT_EQ(mails->sent.size(), 1u);
    const auto& mail = mails->sent[0];
    ASSERT_EQ(mail.To.size(), 1u);
    EXPECT_EQ(mail.To[0].Address, "ann@example.com");
    EXPECT_NE(mail.HTML.find(" - " + device.ip + " " + device.userAgent), std::string::npos) << mail.HTML;
  }
  // Three devices in four sign-ins: the repeated laptop sign-in added no origin.
  EXPECT_EQ(originsOf(ann).size(), 3u);
  const auto stored = fingerprints();
  // A stored fingerprint is 32 lowercase hex digits, not the plain address or User-Agent.
  EXPECT_EQ(stored.front().size(), 32u);
  EXPECT_EQ(stored.front().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(AuthAlertTest, UserAgentsCutAt200Bytes) {
  EXPECT_EQ(authOriginUserAgent(std::string(200, 'a')), std::string(200, 'a'));
  // The limit is inclusive: 200 bytes stay as they are, while 201 become the first 200 plus "...",
  // 203 in all.
  EXPECT_EQ(authOriginUserAgent(std::string(201, 'a')), std::string(200, 'a') + "...");

  // The two agents differ only after byte 200, so both are cut to the same text and give one
  // fingerprint. The second sign-in is then from a known device and sends no mail.
  ASSERT_EQ(signInFrom({"192.0.2.1", std::string(200, 'u') + "first"}), 200);
  ASSERT_EQ(signInFrom({"192.0.2.1", std::string(200, 'u') + "second"}), 200);
  EXPECT_EQ(originsOf(ann).size(), 1u) << "the same device once cut";
  EXPECT_TRUE(mails->sent.empty());
}

TEST_F(AuthAlertTest, ANewDeviceKeepsTheFourNewestOthers) {
  std::vector<std::string> made;
  // Seven origins, old-0 to old-6, are stored directly with readable fingerprints, so the check
  // below can tell which were dropped.
  for (int i = 0; i < 7; ++i) {
    auto origin = core::NewAuthOrigin(*app);
    origin->SetCollectionRef(ann->Collection()->Id);
    origin->SetRecordRef(ann->Id);
    origin->SetFingerprint("old-" + std::to_string(i));
    ASSERT_TRUE(app->Save(origin));
    made.push_back(origin->Fingerprint());
  }
  ASSERT_EQ(signInFrom({"192.0.2.99", "new-device"}), 200);
  auto kept = fingerprints();
  ASSERT_EQ(kept.size(), 5u);
  // The front entry is the new device's own hash, so it is skipped. Of the seven older ones old-6
  // to old-3 stay and old-0 to old-2 are gone, which makes five origins with the new one.
  EXPECT_EQ(std::vector<std::string>(kept.begin() + 1, kept.end()),
            (std::vector<std::string>{"old-6", "old-5", "old-4", "old-3"}));
  EXPECT_EQ(mails->sent.size(), 1u);
}

TEST_F(AuthAlertTest, AFailedMailLeavesTheDeviceUnknown) {
  ASSERT_EQ(signInFrom({"192.0.2.1", "known"}), 200);
  // The hook captures this flag by reference, so the test can let the mail through later without
  // binding another hook.
  bool failMail = true;
  app->OnMailerRecordAuthAlertSend().BindFunc([&](core::MailerRecordEvent& e) -> Status {
    if (failMail) return fail("smtp down");
    return e.Next();
  });
  const Device fresh{"192.0.2.2", "fresh"};
  EXPECT_EQ(signInFrom(fresh), 200) << "the sign-in goes on";
  // Just the "known" device is left. Had the new one been kept despite the failed mail, the next
  // sign-in would find it known and the user would never hear of it.
  EXPECT_EQ(originsOf(ann).size(), 1u);

  failMail = false;
  EXPECT_EQ(signInFrom(fresh), 200);
  EXPECT_EQ(originsOf(ann).size(), 2u) << "the next sign-in alerts again";
  EXPECT_EQ(mails->sent.size(), 1u);
}

TEST_F(AuthAlertTest, ALateMailIsNotWaitedFor) {
  ASSERT_EQ(signInFrom({"192.0.2.1", "known"}), 200);
  // With the wait cut to 20 ms and the hook below blocked until released, the sign-in has to give
  // up on the mail rather than finish with it.
  const auto previousWait = setAuthAlertMailWait(std::chrono::milliseconds(20));
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool finished = false;
  app->OnMailerRecordAuthAlertSend().BindFunc([&](core::MailerRecordEvent& e) -> Status {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return released; });
    }
    Status st = e.Next();
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
    return st;
  });

  // This returns while the hook is still blocked, which shows that the answer does not depend on
  // the mail being sent.
  EXPECT_EQ(signInFrom({"192.0.2.2", "fresh"}), 200);
  EXPECT_EQ(originsOf(ann).size(), 1u) << "the device stays unknown";
  // The wait outlives this test's app, so it is put back for the tests that follow.
  setAuthAlertMailWait(previousWait);

  std::unique_lock lock(mu);
  released = true;
  cv.notify_all();
  // Waiting gives up the mutex, which the hook needs to go on. The test must not end before the
  // hook does, since the hook uses mu, cv and the flags of this stack frame; it also makes the
  // mail count final.
  cv.wait(lock, [&] { return finished; });
  EXPECT_EQ(mails->sent.size(), 1u) << "the mail itself still went out";
}

// Sign-ins from one new device that arrive together: the first to store
// the device alerts, the others find it known, as one after another would.
// Held together in the auth request hook, every one of them passes its
// checks before any records the device.
TEST_F(AuthAlertTest, ParallelSignInsFromANewDeviceAlertOnce) {
  ASSERT_EQ(signInFrom({"192.0.2.1", "known"}), 200);
  std::atomic<int> alerts{0};
  // Counts without calling Next, so no mail goes out. The counter is atomic because sign-ins on
  // several threads may reach the hook.
  app->OnMailerRecordAuthAlertSend().BindFunc([&](core::MailerRecordEvent&) -> Status {
    ++alerts;
    return ok();
  });
  constexpr size_t kParallel = 6;
  testing::Rendezvous meet(kParallel);
  auto hook = app->OnRecordAuthRequest();
  const std::string holdId = hook.BindFunc(meet.holder());
  const Device fresh{"192.0.2.2", "fresh"};
  auto answers = testing::runTogether(kParallel, [&](size_t) {
    return signIn("users", "ann@example.com", "1234567890", fresh);
  });
  // Unbound once the six have answered, so that no later sign-in is held for a group that will not
  // come.
  hook.Unbind({holdId});

  EXPECT_EQ(testing::countStatus(answers, 200), kParallel);
  EXPECT_EQ(alerts.load(), 1);
  // The "known" device and one origin for the fresh one, not six.
  EXPECT_EQ(originsOf(ann).size(), 2u);
}

// Two different devices would otherwise leave two origins and one alert; with alerts off the
// devices are not even recorded.
TEST_F(AuthAlertTest, NoOriginsWhenTheCollectionDisablesAlerts) {
  editCollection("users", [](core::Collection& c) { c.AuthAlert.Enabled = false; });
  ASSERT_EQ(signInFrom({"192.0.2.1", "a"}), 200);
  ASSERT_EQ(signInFrom({"192.0.2.2", "b"}), 200);
  EXPECT_TRUE(originsOf(ann).empty());
  EXPECT_TRUE(mails->sent.empty());
}

}  // namespace
}  // namespace qs::apis
