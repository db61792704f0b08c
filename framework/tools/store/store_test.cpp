/*
 * Exercises the keyed store through its public calls, then its JSON forms. The single-threaded
 * tests pin what absent keys read as, when the size limit applies, when the removal counter
 * restarts and which results are copies. Two tests race eight threads on one key to show that a
 * conditional write is one step. The JSON test marshals, merges and then feeds in bad text to see
 * the entries survive.
 */
#include "framework/tools/store/store.h"

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "framework/tools/store/store_json.h"

namespace qs::store {
namespace {

TEST(Store, NeverInitialisedStoreReadsEmptyAndAcceptsWrites) {
  Store<int> s;
  EXPECT_EQ(s.Get("a"), 0);
  EXPECT_FALSE(s.GetOk("a").second);
  EXPECT_FALSE(s.Has("a"));
  EXPECT_TRUE(s.GetAll().empty());
  EXPECT_TRUE(s.Values().empty());
  EXPECT_EQ(s.Length(), 0u);
  // The function gets the zero value for an absent key, so 0 + 1 is stored.
  s.SetFunc("a", [](int old) { return old + 1; });
  EXPECT_EQ(s.Get("a"), 1);
  EXPECT_EQ(s.GetOrSet("b", [] { return 7; }), 7);
  // The key already holds 7, so this function's 8 is not used.
  EXPECT_EQ(s.GetOrSet("b", [] { return 8; }), 7);
  EXPECT_TRUE(s.SetIfLessThanLimit("c", 3, 10));
  EXPECT_EQ(s.Length(), 3u);
}

TEST(Store, ZeroValuesOfAbsentKeys) {
  Store<bool> flags;
  EXPECT_FALSE(flags.Get("x"));
  Store<std::shared_ptr<int>> refs;
  EXPECT_EQ(refs.Get("x"), nullptr);
  auto shared = std::make_shared<int>(5);
  refs.Set("x", shared);
  EXPECT_EQ(refs.Get("x").get(), shared.get()) << "reference values are shared, not copied";
}

TEST(Store, SetIfLessThanLimit) {
  Store<int> s;
  EXPECT_TRUE(s.SetIfLessThanLimit("a", 1, 2));
  EXPECT_TRUE(s.SetIfLessThanLimit("b", 2, 2));
  // Two keys are held and the limit is 2, so a third key is refused and not stored.
  EXPECT_FALSE(s.SetIfLessThanLimit("c", 3, 2));
  EXPECT_FALSE(s.Has("c"));
  EXPECT_TRUE(s.SetIfLessThanLimit("b", 20, 2)) << "a present key is updated even at the limit";
  EXPECT_EQ(s.Get("b"), 20);
}

TEST(Store, SetIfAbsentAndRemoveIfAreOneStepEach) {
  Store<int> s;
  // Holds the threads back until they have all been created, so their claims overlap as far as
  // possible.
  std::atomic<bool> go{false};
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      if (s.SetIfAbsent("guard", t)) won.fetch_add(1);
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(won.load(), 1) << "one claim among racing callers";
  const int owner = s.Get("guard");

  // The predicate compares with owner + 1, which the key does not hold, so the entry must stay.
  EXPECT_FALSE(s.RemoveIf("guard", [&](int v) { return v == owner + 1; })) << "another claim's value stays";
  EXPECT_TRUE(s.Has("guard"));
  EXPECT_TRUE(s.RemoveIf("guard", [&](int v) { return v == owner; }));
  EXPECT_FALSE(s.Has("guard"));
  EXPECT_FALSE(s.RemoveIf("guard", [](int) { return true; })) << "absent";
  EXPECT_TRUE(s.SetIfAbsent("guard", 9)) << "free again";
}

TEST(Store, RemoveRebuildsAfter200Removals) {
  Store<int> s;
  s.Set("keep", 1);
  // Neither key is ever held: removals count towards the rebuild even when nothing is there to
  // remove. After 199 the counter stands one short of restarting.
  for (int i = 0; i < 199; ++i) s.Remove(i % 2 ? "absent" : "keep-not");
  EXPECT_EQ(s.removalsSinceRebuild(), 199);
  s.Remove("absent");
  EXPECT_EQ(s.removalsSinceRebuild(), 0);
  EXPECT_EQ(s.Get("keep"), 1) << "the rebuilt map keeps live entries";
  s.Remove("x");
  s.Reset();
  EXPECT_EQ(s.removalsSinceRebuild(), 0);
  s.Remove("x");
  s.RemoveAll();
  EXPECT_EQ(s.removalsSinceRebuild(), 0);
}

TEST(Store, ResetCopiesTheGivenMap) {
  Store<int>::Map m{{"a", 1}};
  Store<int> s(m);
  // Changes the caller's map after construction; the store must not see it until Reset is given
  // the map again.
  m["b"] = 2;
  EXPECT_FALSE(s.Has("b"));
  s.Reset(m);
  EXPECT_EQ(s.Length(), 2u);
  s.Reset();
  EXPECT_EQ(s.Length(), 0u);
}

TEST(Store, GetAllAndValuesAreCopies) {
  Store<int> s;
  s.Set("a", 1);
  auto all = s.GetAll();
  all["b"] = 2;
  EXPECT_FALSE(s.Has("b"));
  EXPECT_EQ(s.Values(), std::vector<int>{1});
}

TEST(Store, GetOrSetRunsTheFunctionOnceUnderRaces) {
  Store<int> s;
  std::atomic<int> calls{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes only its own element and needs no lock; the elements
  // are read after the joins.
  std::vector<int> got(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      got[t] = s.GetOrSet("k", [&] {
        calls.fetch_add(1);
        // Differs from thread to thread, so equal results can only come from one shared call.
        return t + 100;
      });
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(calls.load(), 1);
  for (int v : got) EXPECT_EQ(v, got[0]);
}

TEST(StoreJson, MarshalAndMergeOnUnmarshal) {
  Store<Any> s;
  EXPECT_EQ(*MarshalJSON(s), "{}");
  s.Set("a", Any(1));
  s.Set("b", Any("x"));
  ASSERT_TRUE(UnmarshalJSON(s, R"({"a":{"nested":true}})"));
  EXPECT_TRUE(s.Get("a").isMap());
  EXPECT_EQ(s.Get("b").asString(), "x");
  // The new value for "a" replaced the old one whole, while "b", absent from the text, stayed.
  EXPECT_EQ(*MarshalJSON(s), R"({"a":{"nested":true},"b":"x"})");
  EXPECT_FALSE(UnmarshalJSON(s, "{bad"));
  // Valid JSON but not an object, so it fails at the kind check and not in the parser.
  EXPECT_FALSE(UnmarshalJSON(s, "[1]"));
  EXPECT_EQ(s.Length(), 2u) << "a failed decode keeps the entries";
}

}  // namespace
}  // namespace qs::store
