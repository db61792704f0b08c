#include "framework/apis/client_search_gate.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/collection.h"
#include "framework/core/record.h"
#include "framework/core/request_event.h"
#include "framework/tools/router/router_test_support.h"

namespace qs::apis {
namespace {

using Clock = ClientSearchGate::Clock;

TEST(ClientSearchGateTest, AClientIsHeldToOneSearchAtATimeOnlyAfterOneRanOut) {
  ClientSearchGate gate(20);
  const auto t0 = Clock::now();

  // Searches that end within their budget: as many at once as the gate
  // admits for one client.
  std::vector<ClientSearchGate::Slot> alice;
  for (int i = 0; i < 20; ++i) alice.push_back(gate.Admit("alice", t0));
  for (const auto& s : alice) EXPECT_TRUE(s.held());
  EXPECT_EQ(gate.Running("alice"), 20);

  // One ran out: while any of hers runs, a further one is refused; bob is
  // not held back by her.
  gate.RanOut("alice", t0);
  EXPECT_TRUE(gate.Held("alice", t0));
  EXPECT_FALSE(gate.Admit("alice", t0).held());
  EXPECT_TRUE(gate.Admit("bob", t0).held());
  alice.resize(1);
  EXPECT_FALSE(gate.Admit("alice", t0).held());
  alice.clear();
  EXPECT_EQ(gate.Running("alice"), 0);
  {
    auto one = gate.Admit("alice", t0);
    EXPECT_TRUE(one.held());
    EXPECT_FALSE(gate.Admit("alice", t0).held());
  }

  // The mark expires.
  const auto later = t0 + ClientSearchGate::kHeldFor + std::chrono::seconds(1);
  EXPECT_FALSE(gate.Held("alice", later));
  auto first = gate.Admit("alice", later);
  auto second = gate.Admit("alice", later);
  EXPECT_TRUE(first.held());
  EXPECT_TRUE(second.held());

  // Assigning over a held slot gives it back.
  second = ClientSearchGate::Slot();
  EXPECT_EQ(gate.Running("alice"), 1);
}

// However fast its searches end, one client runs only a few at once: many
// short ones in flight would hold as many workers and connections as a
// few long ones.
TEST(ClientSearchGateTest, AClientRunsAtMostAFewSearchesAtOnce) {
  ClientSearchGate gate(3);
  const auto t0 = Clock::now();
  std::vector<ClientSearchGate::Slot> alice;
  for (int i = 0; i < 3; ++i) alice.push_back(gate.Admit("alice", t0));
  for (const auto& s : alice) EXPECT_TRUE(s.held());
  EXPECT_FALSE(gate.Admit("alice", t0).held());
  EXPECT_EQ(gate.Running("alice"), 3);
  EXPECT_TRUE(gate.Admit("bob", t0).held()) << "another client is not held back by her";
  alice.pop_back();
  EXPECT_TRUE(gate.Admit("alice", t0).held());
  EXPECT_GE(ClientSearchGate::defaultMaxRunning(), 2);
}

// The share of the read connections costly statements may hold: turns go
// first come, first served, at most as many statements wait as there are
// turns, and a wait ends at its bound.
TEST(ClientSearchGateTest, TheMarksKeptAreBounded) {
  ClientSearchGate gate;
  const auto t0 = Clock::now();
  for (size_t i = 0; i < ClientSearchGate::kMaxHeldClients; ++i) gate.RanOut("c" + std::to_string(i), t0);
  // Full of live marks: a new one is not kept.
  gate.RanOut("late", t0);
  EXPECT_FALSE(gate.Held("late", t0));
  // Once the old marks expired they give way.
  const auto later = t0 + ClientSearchGate::kHeldFor + std::chrono::seconds(1);
  gate.RanOut("late", later);
  EXPECT_TRUE(gate.Held("late", later));
  EXPECT_FALSE(gate.Held("c0", later));
}

// A guest counts as the network its address counts under for the rate
// limits, so that the addresses of one IPv6 /64 are one client; a signed-in
// client is its auth record wherever it comes from.
TEST(ClientSearchGateTest, AClientIsItsAuthRecordOrItsGuestNetwork) {
  auto clientFrom = [](std::string_view remoteAddr, const core::RecordPtr& auth = nullptr) {
    router::Request r = router::testing::newRequest("GET", "/api/collections/posts/records");
    r.RemoteAddr = std::string(remoteAddr);
    core::RequestEvent e(nullptr, nullptr, &r);
    e.Auth = auth;
    return searchClientOf(e);
  };
  EXPECT_EQ(clientFrom("[2001:db8:1:2::1]:5000"), clientFrom("[2001:db8:1:2:ffff::7]:5001"));
  EXPECT_NE(clientFrom("[2001:db8:1:2::1]:5000"), clientFrom("[2001:db8:1:3::1]:5000"));
  EXPECT_EQ(clientFrom("198.51.100.7:5000"), clientFrom("[::ffff:198.51.100.7]:5000"));
  EXPECT_NE(clientFrom("198.51.100.7:5000"), clientFrom("198.51.100.8:5000"));

  auto users = core::NewAuthCollection("users", "users_000000001");
  auto alice = core::NewRecord(users);
  alice->Id = "alice0000000001";
  auto bob = core::NewRecord(users);
  bob->Id = "bob000000000001";
  EXPECT_EQ(clientFrom("198.51.100.7:5000", alice), clientFrom("[2001:db8::1]:5000", alice));
  EXPECT_NE(clientFrom("198.51.100.7:5000", alice), clientFrom("198.51.100.7:5000", bob));
  EXPECT_NE(clientFrom("198.51.100.7:5000", alice), clientFrom("198.51.100.7:5000"));
}

}  // namespace
}  // namespace qs::apis
