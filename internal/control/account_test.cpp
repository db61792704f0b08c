#include "internal/control/account.h"

#include <latch>
#include <thread>

#include <gtest/gtest.h>

namespace tavix::control {
namespace {

TEST(PasswordChangeAdmission, FixedWindowOfFiveAttemptsPerAccount) {
  auto now = PasswordChangeAdmission::Clock::time_point{} + std::chrono::hours(1000);
  PasswordChangeAdmission admission(5, std::chrono::seconds(60), 4, [&] { return now; });
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(admission.allowAccount("a")) << i;
  EXPECT_FALSE(admission.allowAccount("a"));
  EXPECT_TRUE(admission.allowAccount("b")) << "another account has its own window";
  now += std::chrono::seconds(59);
  EXPECT_FALSE(admission.allowAccount("a")) << "the window is fixed, not sliding";
  now += std::chrono::seconds(1);
  EXPECT_TRUE(admission.allowAccount("a")) << "60 s after the window's start it restarts";
}

TEST(PasswordChangeAdmission, RunRefusesEmptyIdsFullWindowsAndBusySlots) {
  PasswordChangeAdmission admission(5, std::chrono::seconds(60), 1);
  auto okChange = [] { return qs::ok(); };
  auto empty = admission.run("", okChange);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(qs::is(empty.error(), ErrPasswordRateLimited));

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
  holder.join();

  auto failed = admission.run("other", [] { return qs::Status(qs::fail(ErrPasswordMismatch)); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(qs::is(failed.error(), ErrPasswordMismatch)) << "the slot is given back after a failure";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(admission.run("other", okChange));
  auto limited = admission.run("other", okChange);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(qs::is(limited.error(), ErrPasswordRateLimited)) << "the busy refusal counted as an attempt";
}

}  // namespace
}  // namespace tavix::control
