/*
 * Checks the client registry with real default clients. The tests follow a client from
 * registration through lookup to removal, and watch its discarded flag to tell removal, which sets
 * it, from replacement, which does not. A table covers how clients are cut into chunks. The last
 * test runs writers and readers together and then compares the registry with what each thread
 * kept.
 */
#include "framework/tools/subscriptions/broker.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/tools/subscriptions/default_client.h"

namespace qs::subscriptions {
namespace {

TEST(Broker, RegisterLookUpAndUnregister) {
  auto broker = NewBroker();
  auto a = NewDefaultClient();
  auto b = NewDefaultClient();
  broker->Register(a);
  broker->Register(b);
  // Ignored, so the count below stays at 2.
  broker->Register(nullptr);
  EXPECT_EQ(broker->TotalClients(), 2u);

  auto found = broker->ClientById(a->Id());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get(), a.get());
  EXPECT_EQ(broker->Clients().size(), 2u);

  broker->Unregister(a->Id());
  EXPECT_TRUE(a->IsDiscarded()) << "unregistering closes the client's stream";
  EXPECT_FALSE(b->IsDiscarded());
  EXPECT_FALSE(broker->ClientById(a->Id()));
  EXPECT_EQ(broker->TotalClients(), 1u);
  broker->Unregister("unknown");
  EXPECT_EQ(broker->TotalClients(), 1u);
}

TEST(Broker, UnknownIdErrorQuotesTheId) {
  Broker broker;
  // The id is x"y\z; the message must show both its quote and its backslash escaped.
  auto missing = broker.ClientById("x\"y\\z");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(no client associated with connection ID "x\"y\\z")");
}

TEST(Broker, RegisterUnderATakenIdReplacesWithoutDiscarding) {
  Broker broker;
  auto first = std::make_shared<DefaultClient>("same");
  auto second = std::make_shared<DefaultClient>("same");
  broker.Register(first);
  // Same id as the first client, so the count stays at 1 and lookups now give the second.
  broker.Register(second);
  EXPECT_EQ(broker.TotalClients(), 1u);
  EXPECT_EQ(broker.ClientById("same")->get(), second.get());
  EXPECT_FALSE(first->IsDiscarded());
}

TEST(Broker, ChunkedClients) {
  struct Case {
    int clients;
    int chunkSize;
    // Expected list lengths in order. 5 clients by 2 give 2, 2 and 1; sizes of 0 or less behave as
    // 1.
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {0, 150, {}}, {5, 2, {2, 2, 1}}, {4, 2, {2, 2}}, {3, 10, {3}}, {3, 0, {1, 1, 1}}, {2, -5, {1, 1}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.clients << " clients by " << tc.chunkSize);
    Broker broker;
    // Compared as a set of pointers, because the order of clients across chunks is not fixed.
    std::set<Client*> registered;
    for (int i = 0; i < tc.clients; ++i) {
      auto c = NewDefaultClient();
      registered.insert(c.get());
      broker.Register(c);
    }
    auto chunks = broker.ChunkedClients(tc.chunkSize);
    std::vector<size_t> sizes;
    std::set<Client*> seen;
    for (const auto& chunk : chunks) {
      sizes.push_back(chunk.size());
      // The insert reports false for a pointer seen before, which would mean a client was handed
      // out twice.
      for (const auto& c : chunk) EXPECT_TRUE(seen.insert(c.get()).second) << "a client in two chunks";
    }
    EXPECT_EQ(sizes, tc.sizes);
    EXPECT_EQ(seen, registered);
  }
}

TEST(Broker, ConcurrentRegisterAndUnregister) {
  Broker broker;
  constexpr int kThreads = 8, kEach = 200;
  // One list per thread, made before the threads start, so each thread appends to its own without
  // a lock.
  std::vector<std::vector<std::shared_ptr<DefaultClient>>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto c = NewDefaultClient();
        broker.Register(c);
        // Readers run alongside the writers.
        (void)broker.ChunkedClients(7);
        (void)broker.ClientById(c->Id());
        // Even rounds remove their client and odd rounds keep it, which leaves 100 of 200 per
        // thread.
        if (i % 2 == 0) {
          broker.Unregister(c->Id());
          EXPECT_TRUE(c->IsDiscarded());
        } else {
          kept[t].push_back(c);
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  // 8 threads times 200 rounds, half of them kept, makes 800.
  EXPECT_EQ(broker.TotalClients(), static_cast<size_t>(kThreads * kEach / 2));
  for (const auto& list : kept) {
    for (const auto& c : list) {
      EXPECT_FALSE(c->IsDiscarded());
      EXPECT_TRUE(broker.ClientById(c->Id()));
    }
  }
}

}  // namespace
}  // namespace qs::subscriptions
