/*
 * Tests the admission's counting and slots, and the password change against a real app. The
 * admission tests steer time through an injected clock and hold a slot open with latches, so their
 * outcome does not depend on timing. The change test passes in its own check function, which
 * watches the writer connection and can slip in a competing change at the moment the hash is
 * compared.
 */
#include "internal/control/account.h"

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "framework/core/password_hash_turns.h"
#include "framework/tools/sqldb/builder.h"

namespace tavix::control {
namespace {

TEST(PasswordChangeAdmission, FixedWindowOfFiveAttemptsPerAccount) {
  // Starts well away from the epoch, because a default time point marks a window that has not
  // started.
  auto now = PasswordChangeAdmission::Clock::time_point{} + std::chrono::hours(1000);
  // The clock captures `now` by reference, so advancing the variable moves the admission's time.
  PasswordChangeAdmission admission(5, std::chrono::seconds(60), 4, [&] { return now; });
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(admission.allowAccount("a")) << i;
  EXPECT_FALSE(admission.allowAccount("a"));
  EXPECT_TRUE(admission.allowAccount("b")) << "another account has its own window";
  now += std::chrono::seconds(59);
  EXPECT_FALSE(admission.allowAccount("a")) << "the window is fixed, not sliding";
  now += std::chrono::seconds(1);
  EXPECT_TRUE(admission.allowAccount("a")) << "60 s after the window's start it restarts";
}

TEST(PasswordChangeAdmission, RunRefusesEmptyIdsFullWindowsAndBusySlotsAndCountsOnlyAttemptsThatHashed) {
  // A single slot, so one change in progress is enough to make the next caller busy.
  PasswordChangeAdmission admission(5, std::chrono::seconds(60), 1);
  auto okChange = [] { return qs::ok(); };
  auto empty = admission.run("", okChange);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(qs::is(empty.error(), ErrPasswordRateLimited));

  // `started` shows that the holder has its slot before the second call is made; `release` keeps
  // the slot taken until that call has been refused.
  std::latch started(1), release(1);
  std::jthread holder([&] {
    (void)admission.run("slow", [&] {
      started.count_down();
      release.wait();
      return qs::ok();
    });
  });
  started.wait();
  auto busy = admission.run("other", okChange);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(qs::is(busy.error(), ErrPasswordBusy));
  release.count_down();
  // The slot is given back only after the change returns. Without this join the next call could
  // still be refused as busy.
  holder.join();

  auto failed = admission.run("other", [] { return qs::Status(qs::fail(ErrPasswordMismatch)); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(qs::is(failed.error(), ErrPasswordMismatch)) << "the slot is given back after a failure";
  // Four here and the failed one above make five. Had the busy refusal counted, the last of these
  // would be refused.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(admission.run("other", okChange)) << "the busy refusal counts for nothing";
  auto limited = admission.run("other", okChange);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(qs::is(limited.error(), ErrPasswordRateLimited)) << "five attempts reached the hash";
}

class PasswordChangeTest : public qs::apis::testing::ApiAppTest {
 protected:
  // Whether a transaction holds the main database's one writer connection.
  bool writerHeld() {
    // A connection that is open but not idle is in use, which for the writer means that a
    // transaction has it.
    auto writer = app->NonconcurrentDB();
    auto db = writer ? std::dynamic_pointer_cast<qs::sqldb::DB>(*writer) : nullptr;
    EXPECT_TRUE(db) << "the writer is a connection pool of its own";
    return db && db->openConnections() > db->idleConnections();
  }
};

TEST_F(PasswordChangeTest, TheHashCheckRunsWithoutTheWriterAndALaterChangeWins) {
  struct Case {
    const char* what;
    std::string oldPassword;
    bool changedDuringCheck;
    const qs::Sentinel* error;  // null: the change is made
    std::string storedPassword;
  };
  const std::vector<Case> cases = {
      {"right password", "1234567890", false, nullptr, "new-password-1"},
      {"wrong password", "not-the-password", false, &ErrPasswordMismatch, "1234567890"},
      {"another change lands while the hash is checked", "1234567890", true, &ErrPasswordAccountChanged,
       "meanwhile-pass"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh account for each case, so a password changed in one does not affect the next.
    auto account = createAuthRecord("users", "pw" + std::to_string(n++) + "@example.com");
    int checks = 0;
    bool heldDuringCheck = false;
    auto check = [&](const qs::core::Record& loaded, std::string_view password) {
      ++checks;
      const bool held = writerHeld();
      heldDuringCheck |= held;
      // With the writer held this save would wait for its own thread.
      if (c.changedDuringCheck && !held) {
        auto other = app->FindRecordById("users", account->Id);
        EXPECT_TRUE(other);
        (*other)->SetPassword("meanwhile-pass");
        EXPECT_TRUE(app->Save(*other));
      }
      // Checks the copy loaded before the competing save, so the old password still passes and the
      // refusal has to come from the token key comparison.
      return loaded.ValidatePassword(password);
    };
    // Compared before and after the call, so hashes counted earlier do not matter.
    const uint64_t hashedHoldingWriter = qs::core::passwordHashTurns().takenHoldingWriter();
    auto st = account_detail::changePassword(*app, account->Id, c.oldPassword, "new-password-1", check);
    EXPECT_EQ(qs::core::passwordHashTurns().takenHoldingWriter(), hashedHoldingWriter)
        << c.what << ": a password was hashed while the writer was held";
    EXPECT_EQ(checks, 1) << c.what;
    EXPECT_FALSE(heldDuringCheck) << c.what << ": the hash was checked while the writer was held";
    if (c.error) {
      ASSERT_FALSE(st) << c.what;
      EXPECT_TRUE(qs::is(st.error(), *c.error)) << c.what << ": " << st.error().message();
    } else {
      EXPECT_TRUE(st) << c.what << ": " << st.error().message();
    }
    auto stored = app->FindRecordById("users", account->Id);
    ASSERT_TRUE(stored) << c.what;
    EXPECT_TRUE((*stored)->ValidatePassword(c.storedPassword)) << c.what;
  }
  // The check accepts everything, so the failure can only come from the account lookup.
  auto missing = account_detail::changePassword(*app, "nosuchaccount00", "1234567890", "new-password-1",
                                                [](const auto&, auto) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(qs::is(missing.error(), ErrPasswordAccountMissing));
}

}  // namespace
}  // namespace tavix::control
