#include "framework/core/password_hash_turns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/write_transaction_thread.h"

namespace qs::core {
namespace {

// Waits (not a timing assertion: a bound that fails a broken gate instead
// of hanging) until `n` hashes wait for a turn.
bool waitUntilWaiting(PasswordHashTurns& turns, size_t n) {
  for (int i = 0; i < 30000 && turns.waiting() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return turns.waiting() == n;
}

// With one turn held, the hashes that wait get it one at a time, the
// client that hashed least lately first, whatever the order they came in.
TEST(PasswordHashTurnsTest, TheNextTurnGoesToTheClientThatHashedLeast) {
  PasswordHashTurns turns(1);
  std::mutex mu;
  std::vector<std::string> order;
  int mostRunning = 0;
  std::vector<std::thread> threads;
  {
    const auto held = turns.take("ip:10.0.0.1");
    auto waitFor = [&](std::string client, std::string name) {
      threads.emplace_back([&, client, name] {
        const auto turn = turns.take(client);
        std::lock_guard lock(mu);
        order.push_back(name);
        mostRunning = std::max(mostRunning, turns.running());
      });
    };
    waitFor("ip:10.0.0.1", "flooder 1");
    ASSERT_TRUE(waitUntilWaiting(turns, 1));
    waitFor("ip:10.0.0.1", "flooder 2");
    ASSERT_TRUE(waitUntilWaiting(turns, 2));
    waitFor("ip:10.0.0.2", "other");
    ASSERT_TRUE(waitUntilWaiting(turns, 3));
    // The held turn has used CPU time (the waits above): its client now
    // counts as the heavier one.
    EXPECT_EQ(turns.running(), 1);
  }
  for (auto& t : threads) t.join();
  const std::vector<std::string> want = {"other", "flooder 1", "flooder 2"};
  EXPECT_EQ(order, want);
  EXPECT_EQ(mostRunning, 1);
  EXPECT_EQ(turns.running(), 0);
}

// The server's own hashes go first; a thread inside a write transaction
// never waits for a turn (the writer would wait with it).
TEST(PasswordHashTurnsTest, TheServersOwnGoFirstAndAWriterNeverWaits) {
  PasswordHashTurns turns(1);
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::thread> threads;
  {
    const auto held = turns.take("ip:10.0.0.2");
    threads.emplace_back([&] {
      const auto turn = turns.take("ip:10.0.0.3");
      std::lock_guard lock(mu);
      order.push_back("client");
    });
    ASSERT_TRUE(waitUntilWaiting(turns, 1));
    threads.emplace_back([&] {
      const auto turn = turns.take("");
      std::lock_guard lock(mu);
      order.push_back("server");
    });
    ASSERT_TRUE(waitUntilWaiting(turns, 2));
    std::thread writer([&] {
      const WriteTransactionThread inWrite;
      const auto turn = turns.take("ip:10.0.0.4");
      EXPECT_EQ(turns.running(), 2) << "taken at once beside the held one";
    });
    writer.join();
  }
  for (auto& t : threads) t.join();
  const std::vector<std::string> want = {"server", "client"};
  EXPECT_EQ(order, want);
}

}  // namespace
}  // namespace qs::core
