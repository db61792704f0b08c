#include "framework/apis/client_search_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <vector>

namespace qs::apis {
namespace {

using std::chrono::milliseconds;

TEST(ClientSearchGateTest, EachClientRunsItsOwnShareAtOnce) {
  ClientSearchGate gate(2);
  std::vector<ClientSearchGate::Slot> alice;
  alice.push_back(gate.Acquire("alice", milliseconds(0)));
  alice.push_back(gate.Acquire("alice", milliseconds(0)));
  EXPECT_TRUE(alice[0].held());
  EXPECT_TRUE(alice[1].held());
  EXPECT_EQ(gate.Running("alice"), 2);

  // Alice's third waits out its time; bob is not held back by her.
  EXPECT_FALSE(gate.Acquire("alice", milliseconds(20)).held());
  EXPECT_TRUE(gate.Acquire("bob", milliseconds(0)).held());
  EXPECT_EQ(gate.Running("bob"), 0);

  alice.pop_back();
  EXPECT_EQ(gate.Running("alice"), 1);
  EXPECT_TRUE(gate.Acquire("alice", milliseconds(0)).held());

  // Assigning over a held place gives it back.
  alice[0] = ClientSearchGate::Slot();
  EXPECT_EQ(gate.Running("alice"), 0);
}

TEST(ClientSearchGateTest, AWaitingSearchTakesThePlaceThatIsGivenBack) {
  ClientSearchGate gate(1);
  std::optional<ClientSearchGate::Slot> first(gate.Acquire("alice", milliseconds(0)));
  ASSERT_TRUE(first->held());
  auto waiting = std::async(std::launch::async, [&] { return gate.Acquire("alice", milliseconds(60000)).held(); });
  EXPECT_EQ(waiting.wait_for(milliseconds(50)), std::future_status::timeout);
  first.reset();
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(gate.Running("alice"), 0);
}

TEST(ClientSearchGateTest, PlacesPerClientLeaveHalfTheReadPool) {
  struct Case {
    int cores;
    int places;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{4, 2}, Case{8, 4}, Case{16, 8}}) {
    EXPECT_EQ(clientSearchPlaces(c.cores), c.places) << c.cores << " cores";
  }
}

}  // namespace
}  // namespace qs::apis
