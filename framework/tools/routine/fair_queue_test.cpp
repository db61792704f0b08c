/*
 * Drives the queue through short text scripts and compares the words each one yields, so a
 * scheduling rule reads as one line of input and one of output. The helper keeps the client handle
 * of each taken item, because later steps end, pause or resume items by name. Time is a variable
 * that the scripts move by hand, so decay, linger and paused waits come out the same on each run.
 * A second test pushes thousands of clients through the queue to check that idle ones are dropped.
 */
#include "framework/tools/routine/fair_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qs::routine {
namespace {

using Queue = FairQueue<std::string>;
using std::chrono::milliseconds;

// Runs a script against a queue and tells what it saw, one word a step:
//   +a1     queue item "a1" for client "a" ("_x1": the server's own)
//   -       take the next item (its name, or "none")
//   *       take the next item ignoring the running bound
//   !a1:5   the taken item a1 ended after 5 ms
//   $a:5    charge client a 5 ms
//   pa1 ra1 the taken item a1 pauses, resumes
//   @500    500 ms pass
//   ?       the number of items ready to be taken
// A refused push says "refused:<item>"; the other steps say nothing.
std::string play(const FairQueueOptions& options, const std::string& script) {
  // Also given to the queue as its epoch, so uses start at scale 1 and halve as the script moves
  // this value on.
  auto now = Queue::Clock::time_point() + std::chrono::hours(1);
  Queue queue(options, now);
  // Handles by item name, null for the server's own work. Entries are never removed, so a script
  // must not name an item again once it has ended.
  std::map<std::string, Queue::Client*> taken;
  std::map<std::string, Queue::Clock::time_point> pausedAt;
  std::vector<std::string> seen;
  std::istringstream in(script);
  std::string step;
  // The client is the first letter of the item's name; the underscore maps to the empty key, which
  // the queue treats as the server's own work.
  auto clientOf = [](const std::string& item) { return item[0] == '_' ? std::string() : item.substr(0, 1); };
  auto take = [&](bool ignoreBounds) {
    auto t = queue.pop(ignoreBounds, now);
    if (!t) return seen.push_back("none");
    taken[t->item] = t->client;
    seen.push_back(t->item[0] == '_' ? t->item.substr(1) : t->item);
  };
  while (in >> step) {
    const char op = step[0];
    const std::string rest = step.substr(1);
    const auto colon = rest.find(':');
    const std::string name = rest.substr(0, colon);
    // Without a colon the name is the whole rest and the cost is 0; "a1:50" gives the name a1 and
    // 50 ms.
    const milliseconds cost(colon == std::string::npos ? 0 : std::stoi(rest.substr(colon + 1)));
    switch (op) {
      case '+': {
        // A copy, since push takes a reference and moves from it when it accepts the item; `name`
        // remains for the refusal message.
        std::string item = name;
        if (!queue.push(clientOf(name), item, false, now)) seen.push_back("refused:" + name);
        break;
      }
      case '-': take(false); break;
      case '*': take(true); break;
      // The cost is only charged: the clock does not move, so a script needs an @ step for time to
      // pass.
      case '!': queue.finished(taken.at(name), cost, now); break;
      case '$': queue.charge(name, cost, now); break;
      case 'p':
        queue.pause(taken.at(name), now);
        // Kept because resume must take off the same start that pause added to the client's sum;
        // another time would distort the wait of its other paused items.
        pausedAt[name] = now;
        break;
      case 'r': queue.resume(taken.at(name), pausedAt.at(name)); break;
      case '@': now += milliseconds(std::stoi(rest)); break;
      case '?': seen.push_back("ready=" + std::to_string(queue.ready())); break;
      default: ADD_FAILURE() << "unknown step " << step;
    }
  }
  std::string out;
  for (const auto& s : seen) out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST(FairQueueTest, TheNextTurnGoesToTheWaitingClientThatUsedLeast) {
  // No bounds, so only the order of turns matters. With this half-life, 10 ms charged to a is
  // worth 2.5 ms after 2000 ms, and a goes before b with a fresh 4 ms.
  const FairQueueOptions open{.halfLife = std::chrono::seconds(1)};
  // With a1 and a2 running, a3 is held back and pop gives none, as b1 still runs and a is not
  // alone; the end of a1 makes a3 ready again.
  const FairQueueOptions twoRunning{.halfLife = std::chrono::seconds(1), .maxRunningPerClient = 2};
  // The linger keeps its default of one second: b's end a moment ago still holds a to one item,
  // while 1500 ms later a counts as alone and takes two.
  const FairQueueOptions oneRunning{.halfLife = std::chrono::seconds(1), .maxRunningPerClient = 1};
  // The third item of a is refused when a used 10 ms and b 1 ms, as 10 is over twice 1; with b and
  // c at 6 ms each the limit is 12 and it is admitted.
  const FairQueueOptions twoQueued{.halfLife = std::chrono::seconds(1), .maxQueuedPerClient = 2};
  // A client with no ended item stands at 20 ms: behind b at 5 ms, ahead of b at 30 ms.
  const FairQueueOptions newAt20{.halfLife = std::chrono::seconds(1), .newClientUse = std::chrono::milliseconds(20)};
  struct Case {
    const char* name;
    FairQueueOptions options;
    const char* script;
    const char* want;
  };
  const Case cases[] = {
      {"the server's own work goes first, oldest first", open, "+a1 +_x1 +b1 +_x2 - - - -", "x1 x2 a1 b1"},
      {"items of clients that used nothing go in arrival order", open, "+a1 +b1 +a2 +c1 - !a1:0 - !b1:0 - -",
       "a1 b1 a2 c1"},
      {"a client that used more waits for one that used less", open, "$a:10 +a1 +a2 +b1 - - -", "b1 a1 a2"},
      {"what an item took counts once it ends", open, "+a1 +a2 +b1 +b2 - !a1:50 - !b1:0 - -", "a1 b1 b2 a2"},
      {"a client with fewer items in progress goes first", open, "+a1 +a2 +b1 +b2 - !a1:50 - - -", "a1 b1 a2 b2"},
      {"a client with fewer items in progress goes first, whatever it used", open,
       "$a:50 +a1 +a2 +a3 +b1 +b2 +b3 - - - -", "b1 a1 b2 a2"},
      {"a new client stands after one known to use less than the new ones' mark", newAt20, "$b:5 +a1 +b1 - -",
       "b1 a1"},
      {"a new client stands before one known to use more", newAt20, "$b:30 +a1 +b1 - -", "a1 b1"},
      {"once an item of it ended a client stands by what it used", newAt20, "+a1 - !a1:1 $b:5 +a2 +b1 - -",
       "a1 a2 b1"},
      {"a flood of one client never passes another's item", open,
       "+a1 +a2 +a3 +a4 - !a1:5 - !a2:5 +b1 - -", "a1 a2 b1 a3"},
      {"use halves every half-life", open, "$a:10 @2000 $b:4 +b1 +a1 - -", "a1 b1"},
      {"use a moment ago counts more than use long ago", open, "$a:10 @3000 $b:2 +b1 +a1 - -", "a1 b1"},
      {"a client at its running bound waits while the resource is free", twoRunning,
       "+a1 +a2 +a3 +b1 - - - - ? !a1:1 ? -", "a1 b1 a2 none ready=0 ready=1 a3"},
      {"an item that waits elsewhere does not count against the bound", oneRunning,
       "+b1 - +a1 +a2 - - pa1 ? - ra1", "b1 a1 none ready=1 a2"},
      {"a paused item counts again when it resumes", oneRunning, "+b1 - +a1 - pa1 ra1 +a2 ? -",
       "b1 a1 ready=0 none"},
      {"the wait of a paused item counts in its client's turn while it lasts", open,
       "$b:5 +a1 +b1 - - pa1 @20 +a2 +b2 - ra1 -", "a1 b1 b2 a2"},
      {"a pool draining its queue ignores the running bound", oneRunning, "+b1 - +a1 +a2 - - *", "b1 a1 none a2"},
      {"a client alone takes what nobody else uses", oneRunning, "+a1 +a2 +a3 ? - - -", "ready=3 a1 a2 a3"},
      {"a client served a moment ago still counts as there", oneRunning, "+b1 - !b1:1 +a1 +a2 ? - -",
       "b1 ready=2 a1 none"},
      {"once the linger is over a client is alone", oneRunning, "+b1 - !b1:1 @1500 +a1 +a2 - -", "b1 a1 a2"},
      {"a client alone is never refused", twoQueued, "+a1 +a2 +a3 +a4 ?", "ready=4"},
      {"past its bound a heavy client is refused while another waits", twoQueued,
       "$a:10 $b:1 +b1 +a1 +a2 +a3 +b2 ?", "refused:a3 ready=4"},
      {"past its bound a heavy client is refused while another runs", twoQueued,
       "$a:10 $b:1 +b1 - +a1 +a2 +a3 !b1:1 +a4 ?", "b1 refused:a3 ready=3"},
      {"past its bound a client within its share of the use is not refused", twoQueued,
       "$a:10 $b:6 $c:6 +b1 +c1 +a1 +a2 +a3 ?", "ready=5"},
      {"a refused client is welcome again once its items are taken", twoQueued,
       "$a:10 +b1 +a1 +a2 +a3 - - +a3", "refused:a3 b1 a1"},
      {"the server's own work is never refused", twoQueued, "+b1 +_x1 +_x2 +_x3 ?", "ready=4"},
  };
  // EXPECT rather than ASSERT, so a failing case is reported by name and the rest still run.
  for (const auto& c : cases) EXPECT_EQ(play(c.options, c.script), c.want) << c.name;
}

// Clients that went idle and whose use decayed are forgotten, so that a
// stream of clients seen once does not grow the queue's memory for good.
TEST(FairQueueTest, IdleClientsAreForgotten) {
  auto now = Queue::Clock::time_point() + std::chrono::hours(1);
  Queue queue({.halfLife = std::chrono::seconds(1)}, now);
  // Each client is charged 2 ms and the clock moves 5 ms, so a client falls under the 1 ms
  // forgetting mark after one half-life, about 200 clients later. The queue sweeps when an item
  // ends with more than 1024 clients in the map.
  for (int i = 0; i < 5000; ++i) {
    std::string item = "x";
    ASSERT_TRUE(queue.push("client" + std::to_string(i), item));
    auto t = queue.pop();
    ASSERT_TRUE(t);
    queue.finished(t->client, milliseconds(2), now);
    now += milliseconds(5);
  }
  EXPECT_LT(queue.clientCount(), 2500u);
  EXPECT_GT(queue.useOf("client4999", now), 1e6) << "a client seen a moment ago is remembered";
  // Far later every client's use has decayed to nothing; the first charge
  // then brings the scale back and forgets them.
  now += std::chrono::minutes(2);
  // After two more minutes the scale is past its limit of 1e12, so this charge moves the epoch to
  // now. The old uses shrink to far below 1 ns and are dropped, while "late" stays with its fresh
  // 1 ms.
  queue.charge("late", milliseconds(1), now);
  EXPECT_EQ(queue.clientCount(), 1u);
  EXPECT_NEAR(queue.useOf("late", now), 1e6, 1);
}

}  // namespace
}  // namespace qs::routine
