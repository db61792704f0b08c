/*
 * Exercises handler chains through small events whose trace string records which handlers ran and
 * in what order. The cases bind handlers, trigger the hook and compare the trace, the returned
 * status or the number of bound handlers. The tagged cases lay views over one shared hook, so they
 * also show which operations reach beyond a view.
 */
#include "framework/tools/hook/hook.h"

#include <set>

#include <gtest/gtest.h>

namespace qs::hook {
namespace {

// Having Tags() makes this type satisfy TaggedEventType, so the same event serves both Hook and
// TaggedHook.
struct TestEvent : Event {
  std::vector<std::string> tags;
  std::string trace;
  std::vector<std::string> Tags() const { return tags; }
};

// Builds a handler that adds its name before it continues, so the trace shows the order of
// running, not of returning. The name is captured by copy because the handler outlives this call.
HandlerFunc<TestEvent> mark(std::string name) {
  return [name](TestEvent& e) {
    e.trace += name;
    return e.Next();
  };
}

TEST(Hook, EmptyHookAndOneOffFunctions) {
  Hook<TestEvent> h;
  TestEvent e;
  EXPECT_TRUE(h.Trigger(e));
  int runs = 0;
  // With nothing bound, the one-off function is link 0 of the chain, so its failure is the result
  // of the trigger.
  auto st = h.Trigger(e, [&](TestEvent&) -> Status {
    ++runs;
    return fail("final failed");
  });
  EXPECT_EQ(runs, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "final failed");
}

TEST(Hook, PriorityOrderIsStable) {
  Hook<TestEvent> h;
  h.Bind(Handler<TestEvent>{mark("[10]"), "", 10});
  h.Bind(Handler<TestEvent>{mark("[-5]"), "", -5});
  h.Bind(Handler<TestEvent>{mark("[0a]"), "", 0});
  h.Bind(Handler<TestEvent>{mark("[0b]"), "", 0});
  TestEvent e;
  ASSERT_TRUE(h.Trigger(e, mark("[final]")));
  EXPECT_EQ(e.trace, "[-5][0a][0b][10][final]");
}

TEST(Hook, BindingABoundIdReplacesIt) {
  Hook<TestEvent> h;
  h.Bind(Handler<TestEvent>{mark("a"), "a", 0});
  h.Bind(Handler<TestEvent>{mark("b"), "b", 0});
  h.Bind(Handler<TestEvent>{mark("c"), "c", 0});
  // The new record takes the slot of the old one, then the sort moves it behind b and c because 5
  // is above 0; the length stays 3.
  h.Bind(Handler<TestEvent>{mark("A"), "a", 5});
  EXPECT_EQ(h.Length(), 3u);
  TestEvent e;
  ASSERT_TRUE(h.Trigger(e));
  EXPECT_EQ(e.trace, "bcA");
  // Same priority: the replacement keeps the old one's place among equals.
  h.Bind(Handler<TestEvent>{mark("B"), "b", 0});
  e.trace.clear();
  ASSERT_TRUE(h.Trigger(e));
  EXPECT_EQ(e.trace, "BcA");
}

TEST(Hook, GeneratedIds) {
  Hook<TestEvent> h;
  auto shared = std::make_shared<Handler<TestEvent>>(Handler<TestEvent>{mark("x"), "", 0});
  std::string id = h.Bind(shared);
  EXPECT_EQ(shared->Id, id) << "the id is written into the handler";
  std::set<std::string> ids{id};
  // Together with the first id these make 201 entries, provided none repeats; Bind draws again
  // when an id is already bound.
  for (int i = 0; i < 200; ++i) ids.insert(h.BindFunc(mark("y")));
  EXPECT_EQ(ids.size(), 201u);
  for (const auto& i : ids) {
    ASSERT_EQ(i.size(), 20u);
    for (char c : i) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << i;
  }
}

TEST(Hook, AHandlerThatStopsEndsTheChain) {
  Hook<TestEvent> h;
  h.BindFunc(mark("1"));
  // Returns without calling Next, so neither handler 3 nor the final function is reached.
  h.BindFunc([](TestEvent& e) -> Status {
    e.trace += "2";
    return fail("stopped");
  });
  h.BindFunc(mark("3"));
  TestEvent e;
  bool finalRan = false;
  auto st = h.Trigger(e, [&](TestEvent&) {
    finalRan = true;
    return ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stopped");
  EXPECT_EQ(e.trace, "12");
  EXPECT_FALSE(finalRan);
}

TEST(Hook, ErrorsTravelBackAndLateNextRunsNothing) {
  Hook<TestEvent> h;
  int secondNextRuns = 0;
  h.BindFunc([&](TestEvent& e) -> Status {
    // Running the tail, the last link, first clears the event's continuation, which is why the
    // second call finds nothing.
    auto first = e.Next();
    auto again = e.Next();  // the rest of the chain has run already
    EXPECT_TRUE(again);
    ++secondNextRuns;
    // Returning the first status is what carries the tail's failure to the trigger; the second one
    // would hide it.
    return first;
  });
  h.BindFunc([](TestEvent& e) -> Status {
    e.trace += "tail";
    return fail("from tail");
  });
  TestEvent e;
  auto st = h.Trigger(e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "from tail");
  EXPECT_EQ(e.trace, "tail") << "the second Next must not rerun the tail";
  EXPECT_EQ(secondNextRuns, 1);
  // The last handler's Next finds nothing and gets no error.
  Hook<TestEvent> single;
  single.BindFunc([](TestEvent& ev) { return ev.Next(); });
  EXPECT_TRUE(single.Trigger(e));
}

TEST(Hook, SameEventFiredTwiceRunsFullChainAgain) {
  Hook<TestEvent> h;
  h.BindFunc(mark("a"));
  h.BindFunc(mark("b"));
  TestEvent e;
  ASSERT_TRUE(h.Trigger(e));
  // Each trigger builds its own chain and starts again at link 0.
  ASSERT_TRUE(h.Trigger(e));
  EXPECT_EQ(e.trace, "abab");
  EXPECT_TRUE(e.Next()) << "no continuation outlives a trigger";
  EXPECT_EQ(e.trace, "abab");
}

TEST(Hook, NestedTriggerOnTheSameEventKeepsTheOuterChain) {
  Hook<TestEvent> outer, inner;
  inner.BindFunc(mark("i"));
  outer.BindFunc([&](TestEvent& e) -> Status {
    e.trace += "o1";
    // The inner trigger saves the continuation that leads to o2 and puts it back on return, so the
    // Next below still gets there.
    QS_TRY(inner.Trigger(e));
    return e.Next();
  });
  outer.BindFunc(mark("o2"));
  TestEvent e;
  ASSERT_TRUE(outer.Trigger(e));
  EXPECT_EQ(e.trace, "o1io2");
}

TEST(Hook, UnbindAndUnbindAll) {
  Hook<TestEvent> h;
  h.Bind(Handler<TestEvent>{mark("a"), "a", 0});
  h.Bind(Handler<TestEvent>{mark("b"), "b", 0});
  h.Unbind({"missing"});
  EXPECT_EQ(h.Length(), 2u);
  h.Unbind({"a"});
  EXPECT_EQ(h.Length(), 1u);
  h.UnbindAll();
  EXPECT_EQ(h.Length(), 0u);
}

TEST(Hook, HandlerMayBindOnTheRunningHook) {
  Hook<TestEvent> h;
  // Binding takes the hook's exclusive lock here, which would deadlock if the trigger still held
  // its own. The running chain walks the list published earlier, which has one handler.
  h.BindFunc([&](TestEvent& e) {
    h.BindFunc(mark("late"));
    e.trace += "first";
    return e.Next();
  });
  TestEvent e;
  ASSERT_TRUE(h.Trigger(e));
  EXPECT_EQ(e.trace, "first") << "a handler bound while running joins later triggers only";
  EXPECT_EQ(h.Length(), 2u);
}

TEST(TaggedHook, FiltersByTags) {
  Hook<TestEvent> shared;
  TaggedHook<TestEvent> untagged(shared);
  TaggedHook<TestEvent> tagged(shared, std::vector<std::string>{"users", "posts"});
  untagged.BindFunc(mark("[all]"));
  tagged.BindFunc(mark("[tagged]"));
  shared.BindFunc(mark("[direct]"));

  // Tags are compared exactly, so Posts does not match posts; one tag in common is enough, as with
  // x and users.
  struct Case {
    std::vector<std::string> tags;
    std::string trace;
  } cases[] = {
      {{"posts"}, "[all][tagged][direct]"},
      {{"Posts"}, "[all][direct]"},
      {{}, "[all][direct]"},
      {{"x", "users"}, "[all][tagged][direct]"},
  };
  for (const auto& c : cases) {
    TestEvent e;
    e.tags = c.tags;
    // Triggering through a view runs the whole shared hook, so handlers bound outside the view
    // appear in the trace too.
    ASSERT_TRUE(tagged.Trigger(e));
    EXPECT_EQ(e.trace, c.trace);
  }
  EXPECT_TRUE(untagged.CanTriggerOn({}));
  EXPECT_FALSE(tagged.CanTriggerOn({}));
  EXPECT_EQ(tagged.Length(), 3u);
  tagged.UnbindAll();
  EXPECT_EQ(shared.Length(), 0u) << "a view's UnbindAll clears the whole shared hook";
}

TEST(TaggedHook, BindWrapsTheCallersHandler) {
  Hook<TestEvent> shared;
  auto h = std::make_shared<Handler<TestEvent>>(Handler<TestEvent>{mark("x"), "mine", 3});
  EXPECT_EQ(TaggedHook<TestEvent>(shared, "users").Bind(h), "mine");
  TestEvent e;
  e.tags = {"posts"};
  // Called outside a trigger: posts does not match users, so the filter goes to Next, which
  // succeeds because no continuation is set.
  ASSERT_TRUE(h->Func(e));
  EXPECT_EQ(e.trace, "") << "the caller's record now holds the filtered function";
}

}  // namespace
}  // namespace qs::hook
