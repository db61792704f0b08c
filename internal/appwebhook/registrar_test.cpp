#include <future>

#include <gtest/gtest.h>

#include "internal/appwebhook/registrar.h"

namespace tavix::appwebhook::registrar_test {

// Each path runs on a thread of its own under a time limit: a lock taken
// twice on one thread would hang it.
template <class F>
bool finishes(F f) {
  auto done = std::async(std::launch::async, f);
  return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

TEST(ConfigLock, NeverTakenTwiceOnOneThread) {
  Registrar r{std::weak_ptr<qs::core::App>()};
  EXPECT_TRUE(finishes([&] {
    auto writer = r.writeConfig();
    auto nestedRead = r.readConfig();
    auto nestedWrite = r.writeConfig();
  }));
  EXPECT_TRUE(finishes([&] {
    auto reader = r.readConfig();
    auto nestedRead = r.readConfig();
  }));
  // Released again: another thread can write.
  EXPECT_TRUE(finishes([&] { auto writer = r.writeConfig(); }));
}

}  // namespace tavix::appwebhook::registrar_test
