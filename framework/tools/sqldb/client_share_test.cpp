#include "framework/tools/sqldb/client_share.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/test_scratch_dir.h"

namespace qs::sqldb {
namespace {

using namespace std::chrono_literals;
using Clock = ClientShare::Clock;

std::shared_ptr<const std::string> client(const char* name) { return std::make_shared<const std::string>(name); }

// A client that held connections for far longer than its light use.
void useHeavily(ClientShare& share, const std::shared_ptr<const std::string>& who, Clock::time_point at) {
  const ClientShare::Hold hold = share.take(who, at);
  share.giveBack(hold, at + 10 * ClientShare::kLightUse);
}

TEST(ClientShareTest, ThoseThatUsedMuchLatelyLeaveTheReserveToOthers) {
  const Clock::time_point t0 = Clock::now();
  ClientShare share;
  share.configure(4, 0);
  EXPECT_EQ(share.share(), 3);
  const auto a = client("a"), b = client("b"), c = client("c"), d = client("d"), fresh = client("fresh");
  const Clock::time_point t1 = t0 + 1ms;
  for (const auto& who : {a, b, c, d}) useHeavily(share, who, t0);
  // Heavy clients take the share between them, one each here.
  std::vector<ClientShare::Hold> holds;
  for (const auto& who : {a, b, c}) {
    ASSERT_TRUE(share.mayTake(who, t1)) << *who;
    holds.push_back(share.take(who, t1));
  }
  EXPECT_FALSE(share.mayTake(d, t1)) << "the last connection is kept for light clients";
  // One new to the pool has shown nothing yet: it may take one connection
  // of the reserve (a new user served while others flood), no second one;
  // another new one only if it leaves one for clients known to use little.
  ASSERT_TRUE(share.mayTake(fresh, t1, 1));
  const ClientShare::Hold first = share.take(fresh, t1);
  EXPECT_FALSE(share.mayTake(fresh, t1)) << "a second connection for a client not known yet";
  EXPECT_FALSE(share.mayTake(client("fresh2"), t1, 1)) << "the last connection while a new client holds one";
  EXPECT_TRUE(share.mayTake(client("fresh3"), t1, 2));
  share.giveBack(first, t1);
  // New clients arriving at once (a flood from many addresses) fill the
  // share between them, and the last connection stays for the clients
  // known to use little.
  {
    ClientShare flood;
    flood.configure(4, 0);
    const auto light = client("light");
    flood.giveBack(flood.take(light, t0), t0 + 1ms);
    std::vector<ClientShare::Hold> newcomers;
    for (const char* who : {"n1", "n2", "n3"}) {
      ASSERT_TRUE(flood.mayTake(client(who), t1, 4 - static_cast<int>(newcomers.size()))) << who;
      newcomers.push_back(flood.take(client(who), t1));
    }
    EXPECT_FALSE(flood.mayTake(client("n4"), t1, 1)) << "the last connection to a fourth new client";
    EXPECT_TRUE(flood.mayTake(light, t1, 1));
  }
  share.giveBack(share.take(fresh, t0), t0 + 1ms);
  EXPECT_TRUE(share.mayTake(fresh, t1)) << "a client known to use little";
  // One statement as long as the heavy ones' is enough to leave the
  // reserve to others (how long counts as long: LongHoldsAreMeasuredAgainstTheOthers).
  const auto scanner = client("scanner");
  share.giveBack(share.take(scanner, t0), t0 + 10 * ClientShare::kLightUse);
  EXPECT_FALSE(share.mayTake(scanner, t1));
  EXPECT_TRUE(share.mayTake(nullptr, t1)) << "the server's own work is never held back";
  EXPECT_GT(share.useOf(d, t1), share.useOf(fresh, t1));
  // Once one gives back, another heavy one may take its place.
  share.giveBack(holds.back(), t1);
  EXPECT_TRUE(share.mayTake(d, t1));
  // And the use fades: a minute later the same client is light again.
  EXPECT_LT(share.useOf(d, t1 + 60s), static_cast<double>(ClientShare::kLightUse.count()));
}

// A client's statement that holds its connection long shows what the
// client uses before it ends: while it goes on, the client takes no further
// connection of the reserve; and the last free one goes to a client that
// holds none.
TEST(ClientShareTest, AStatementHeldLongKeepsItsClientFromTheReserve) {
  const Clock::time_point t0 = Clock::now();
  ClientShare share;
  share.configure(4, 0);
  const auto a = client("a"), b = client("b"), viewer = client("viewer");
  for (const auto& who : {a, b, viewer}) share.giveBack(share.take(who, t0), t0 + 1ms);
  const Clock::time_point t1 = t0 + 2ms;
  useHeavily(share, a, t1);
  useHeavily(share, b, t1);
  const Clock::time_point t2 = t1 + 10 * ClientShare::kLightUse;
  const ClientShare::Hold heldA = share.take(a, t2), heldB = share.take(b, t2);
  const ClientShare::Hold first = share.take(viewer, t2);
  EXPECT_TRUE(share.mayTake(viewer, t2 + ClientShare::kLightUse / 2, 2)) << "a second statement beside a short one";
  EXPECT_FALSE(share.mayTake(viewer, t2 + 2 * ClientShare::kLightUse, 2)) << "beside one held long";
  // The last free connection goes to a client holding none, while others
  // hold the rest.
  EXPECT_FALSE(share.mayTake(viewer, t2 + ClientShare::kLightUse / 2, 1)) << "the last, beside a short one";
  EXPECT_TRUE(share.mayTake(client("other"), t2 + ClientShare::kLightUse / 2, 1)) << "the last, to one holding none";
  share.giveBack(first, t2 + 2 * ClientShare::kLightUse);
  EXPECT_TRUE(share.mayTake(viewer, t2 + 2 * ClientShare::kLightUse, 2)) << "its one long statement ended";
  share.giveBack(heldA, t2);
  share.giveBack(heldB, t2);
}

// Past the light use, whether a client is held to the share depends on
// what the others used: one that used a little of what the heaviest used
// keeps the reserve open to it (on a loaded machine everyone's use grows),
// one that used about as much as they did does not.
TEST(ClientShareTest, HeavyIsMeasuredAgainstWhatTheOthersUsed) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* name;
    int others;              // clients besides `who`, each using `othersUse`
    Clock::duration othersUse;
    Clock::duration use;     // what `who` used
    bool heavy;
  };
  const Case cases[] = {
      {"alone, within the light use", 0, {}, 200ms, false},
      {"alone, past it", 0, {}, 2s, true},
      {"a tenth of what eight others used", 8, 20s, 2s, false},
      // Those running the same costly statements measure apart by as much
      // as twice, and count with each other all the same.
      {"half of what eight others used", 8, 4s, 2s, true},
      {"as much as eight others", 8, 2s, 2s, true},
      {"as much as one other", 1, 2s, 2s, true},
      {"within the light use beside heavy ones", 8, 20s, 200ms, false},
  };
  for (const Case& c : cases) {
    ClientShare share;
    share.configure(4, 0);
    for (int i = 0; i < c.others; ++i) {
      const auto other = client(("other" + std::to_string(i)).c_str());
      share.giveBack(share.take(other, t0), t0 + c.othersUse);
    }
    // `who` runs short statements (10 ms each) that add up to its use.
    const auto who = client("who");
    Clock::time_point at = t0;
    for (Clock::duration used{}; used < c.use; used += 10ms, at += 10ms) share.giveBack(share.take(who, at), at + 10ms);
    const Clock::time_point t1 = std::max(t0 + c.othersUse, at) + 1ms;
    // Heavy ones hold no more than the share together: with three clients
    // new to the pool holding it (held to it as heavy ones are, and with
    // no use counted yet), only a light one takes the last connection.
    std::vector<ClientShare::Hold> holds;
    for (int i = 0; i < 3; ++i) holds.push_back(share.take(client(("new" + std::to_string(i)).c_str()), t1));
    EXPECT_EQ(share.mayTake(who, t1), !c.heavy) << c.name;
  }
}

// A client's holds count as long against the others': one whose
// statements take 120 ms keeps the reserve beside clients whose statements
// take seconds, but not where the others' are short or a few times longer.
TEST(ClientShareTest, LongHoldsAreMeasuredAgainstTheOthers) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* name;
    Clock::duration othersHold;  // each of eight others, one hold
    bool restricted;
  };
  const Case cases[] = {
      {"beside statements of seconds", 3s, false},
      {"beside statements as short", 10ms, true},
      {"beside statements three times as long", 360ms, true},
  };
  for (const Case& c : cases) {
    ClientShare share;
    share.configure(4, 0);
    for (int i = 0; i < 8; ++i) {
      const auto other = client(("other" + std::to_string(i)).c_str());
      share.giveBack(share.take(other, t0), t0 + c.othersHold);
    }
    const auto who = client("who");
    share.giveBack(share.take(who, t0), t0 + 120ms);
    const Clock::time_point t1 = t0 + std::max<Clock::duration>(c.othersHold, 120ms) + 1ms;
    std::vector<ClientShare::Hold> holds;
    for (int i = 0; i < 3; ++i) holds.push_back(share.take(client(("new" + std::to_string(i)).c_str()), t1));
    EXPECT_EQ(share.mayTake(who, t1), !c.restricted) << c.name;
  }
}

TEST(ClientShareTest, OneClientHoldsAndAwaitsAtMostItsShare) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    int connections;
    int waiting;
    int mayHold;
    int mayWait;
  };
  for (const Case& c : {Case{4, 0, 3, 3}, Case{8, 0, 6, 6}, Case{1, 64, 1, 64}, Case{2, 0, 1, 1}}) {
    ClientShare share;
    share.configure(c.connections, c.waiting);
    const auto a = client("a");
    useHeavily(share, a, t0 - 1ms);
    int held = 0;
    while (share.mayTake(a, t0) && held < 100) {
      (void)share.take(a, t0);
      ++held;
    }
    EXPECT_EQ(held, c.mayHold) << c.connections;
    int waiting = 0;
    while (share.mayWait(a, t0) && waiting < 100) {
      (void)share.waitBegins(a, t0);
      ++waiting;
    }
    EXPECT_EQ(waiting, c.mayWait) << c.connections;
    const auto b = client("b");
    share.giveBack(share.take(b, t0 - 2ms), t0 - 1ms);
    EXPECT_TRUE(share.mayTake(b, t0) || c.connections == 1) << "others still find one";
  }
}

// What a hold cost is the time its thread had it less the time that thread
// waited for a core meanwhile (time it spent blocked counts: nobody else
// could use the connection), and its wall-clock time when another thread
// gives it back or nothing stamped it.
TEST(ClientShareTest, AHoldCountsItsTimeLessItsWaitForACore) {
  ClientShare::Hold hold;
  hold.client = client("a");
  hold.since = Clock::now();
  hold.stamp();
  if (hold.runWaitSinceNs < 0) GTEST_SKIP() << "the system does not tell a thread's wait for a core";
  std::this_thread::sleep_for(60ms);
  EXPECT_GE(hold.took(Clock::now()), 30ms) << "blocked with the connection: counted";
  Clock::duration elsewhere{};
  std::thread([&] { elsewhere = hold.took(Clock::now()); }).join();
  EXPECT_GE(elsewhere, 60ms) << "given back on another thread: wall-clock time";
  ClientShare::Hold unstamped;
  unstamped.since = Clock::now() - 1s;
  EXPECT_GE(unstamped.took(Clock::now()), 1s);

  // Two threads that spin on one core: each waits for it about half the
  // time, which the hold does not count.
  cpu_set_t one;
  CPU_ZERO(&one);
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &mine)) ++cpu;
  CPU_SET(cpu, &one);
  std::atomic<bool> spinning{true};
  std::thread rival([&] {
    (void)sched_setaffinity(0, sizeof(one), &one);
    while (spinning.load(std::memory_order_relaxed)) {
    }
  });
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  ClientShare::Hold crowded;
  crowded.client = client("b");
  crowded.since = Clock::now();
  crowded.stamp();
  const auto until = Clock::now() + 300ms;
  while (Clock::now() < until) {
  }
  const Clock::time_point end = Clock::now();
  const Clock::duration took = crowded.took(end);
  spinning = false;
  rival.join();
  (void)sched_setaffinity(0, sizeof(mine), &mine);
  EXPECT_LT(took, (end - crowded.since) * 8 / 10) << "the wait for the core is not the hold's cost";
  EXPECT_GT(took, 0ms);
}

TEST(ClientScopeTest, ScopesNestAndEnd) {
  EXPECT_EQ(currentClient(), nullptr);
  {
    const ClientScope outer("ip:10.0.0.1");
    EXPECT_EQ(*currentClient(), "ip:10.0.0.1");
    {
      const ClientScope inner("auth:u:1");
      EXPECT_EQ(*currentClient(), "auth:u:1");
      const ClientScope none{std::string()};
      EXPECT_EQ(currentClient(), nullptr);
    }
    EXPECT_EQ(*currentClient(), "ip:10.0.0.1");
  }
  EXPECT_EQ(currentClient(), nullptr);
}

class ClientSharePoolTest : public testing::DBTest {
 protected:
  // Makes each client known to the pool by one short statement.
  static void makeKnown(DB& db, std::initializer_list<const char*> clients) {
    for (const char* who : clients) {
      const ClientScope scope(who);
      ASSERT_TRUE(db.NewQuery("SELECT 0").Scalar().has_value()) << who;
    }
  }
  // Waits (with a generous bound) until `n` statements wait for the pool.
  static void awaitWaiting(const DB& db, int n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (db.waitingStatements() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(db.waitingStatements(), n);
  }
};

// First come, first served would hand the connection to the client that
// held it all along and asked again first.
TEST_F(ClientSharePoolTest, TheNextConnectionGoesToTheClientThatUsedLeast) {
  auto db = open("data.db", {.maxOpenConns = 1, .maxIdleConns = 1});
  exec(*db, "CREATE TABLE turns (who TEXT)");
  // Known to the pool by one short statement.
  makeKnown(*db, {"other"});
  auto held = std::make_unique<testing::HeldConnection>(db, "busy");
  std::this_thread::sleep_for(50ms);
  auto insertAs = [&](const char* who) {
    return std::jthread([&db, who] {
      const ClientScope scope(who);
      EXPECT_TRUE(db->Insert("turns", {{"who", who}}).Execute().has_value());
    });
  };
  auto busyAgain = insertAs("busy");
  awaitWaiting(*db, 1);
  auto other = insertAs("other");
  awaitWaiting(*db, 2);
  held->release();
  busyAgain.join();
  other.join();
  auto rows = db->NewQuery("SELECT who FROM turns ORDER BY rowid").Column();
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, (std::vector<Value>{Value("other"), Value("busy")}));
}

// A client new to the pool waits after the clients known to use little and
// before those known to use much: a flood of new clients does not go before
// every user the pool knows, nor a new user after every heavy one.
TEST_F(ClientSharePoolTest, ANewClientWaitsAfterTheLightAndBeforeTheHeavy) {
  auto db = open("data.db", {.maxOpenConns = 1, .maxIdleConns = 1});
  exec(*db, "CREATE TABLE turns (who TEXT)");
  makeKnown(*db, {"light"});
  auto held = std::make_unique<testing::HeldConnection>(db, "heavy");
  std::this_thread::sleep_for(2 * ClientShare::kLightUse);
  std::vector<std::jthread> inserts;
  int waiting = 0;
  for (const char* who : {"heavy", "newcomer", "light"}) {
    inserts.emplace_back([&db, who] {
      const ClientScope scope(who);
      EXPECT_TRUE(db->Insert("turns", {{"who", who}}).Execute().has_value());
    });
    awaitWaiting(*db, ++waiting);
  }
  held->release();
  inserts.clear();
  auto rows = db->NewQuery("SELECT who FROM turns ORDER BY rowid").Column();
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, (std::vector<Value>{Value("light"), Value("newcomer"), Value("heavy")}));
}

TEST_F(ClientSharePoolTest, AClientPastItsShareIsRefusedWhileOthersRun) {
  auto db = open("data.db", {.maxOpenConns = 4, .maxIdleConns = 4});
  makeKnown(*db, {"light"});
  std::vector<std::unique_ptr<testing::HeldConnection>> held;
  for (const char* who : {"h1", "h2", "h3"}) held.push_back(std::make_unique<testing::HeldConnection>(db, who));
  {
    // Three clients that have shown nothing but long holds: the free
    // connection is not theirs to take.
    const ClientScope scope("h1");
    auto refused = db->NewQuery("SELECT 1").WithWaitBudget(30ms).Scalar();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(is(refused.error(), ErrNoFreeConnection)) << refused.error().message();
  }
  {
    const ClientScope scope("light");
    auto ran = db->NewQuery("SELECT 2").WithWaitBudget(30ms).Scalar();
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
  }
  auto own = db->NewQuery("SELECT 3").WithWaitBudget(30ms).Scalar();
  ASSERT_TRUE(own.has_value()) << "the server's own work";
}

// New clients arriving at once (each one long statement) take the share and
// no more: when one gives back, one waiting takes its place, and the last
// connection stays for the clients known to use little.
TEST_F(ClientSharePoolTest, AFloodOfNewClientsLeavesTheLastConnection) {
  auto db = open("data.db", {.maxOpenConns = 4, .maxIdleConns = 4});
  makeKnown(*db, {"light"});
  std::vector<std::unique_ptr<testing::HeldConnection>> held;
  for (const char* who : {"n1", "n2", "n3"}) held.push_back(std::make_unique<testing::HeldConnection>(db, who));
  std::vector<std::unique_ptr<testing::HeldConnection>> late(2);
  std::vector<std::jthread> arriving;
  for (int i = 0; i < 2; ++i) {
    arriving.emplace_back([&db, &late, i] { late[i] = std::make_unique<testing::HeldConnection>(db, "n" + std::to_string(4 + i)); });
  }
  awaitWaiting(*db, 2);
  held[0]->release();
  awaitWaiting(*db, 1);
  {
    const ClientScope scope("light");
    auto ran = db->NewQuery("SELECT 2").WithWaitBudget(200ms).Scalar();
    EXPECT_TRUE(ran.has_value()) << ran.error().message();
  }
  held[1]->release();
  arriving.clear();
}

// Clients whose statements were short so far start long ones and hold
// every connection, the reserve too: the server's own statements and those
// of clients known to run short ones get a connection beyond the bound,
// whether they come then or were waiting already; the clients kept out of
// the reserve and new ones do not, and what was opened beyond is closed
// once the long statements end.
TEST_F(ClientSharePoolTest, LongStatementsHoldingTheReserveLeaveRoomBeyondForShortOnes) {
  auto db = open("data.db", {.maxOpenConns = 4, .maxIdleConns = 4});
  makeKnown(*db, {"light", "other", "turned"});
  std::vector<std::unique_ptr<testing::HeldConnection>> held;
  for (const char* who : {"n1", "n2", "n3", "turned"}) held.push_back(std::make_unique<testing::HeldConnection>(db, who));
  ASSERT_EQ(db->openConnections(), 4);
  // Waiting already while the reserve's hold is still short.
  std::atomic<bool> waitedRan = false;
  std::jthread waiting([&] {
    const ClientScope scope("other");
    auto ran = db->NewQuery("SELECT 1").WithWaitBudget(2s).Scalar();
    EXPECT_TRUE(ran.has_value()) << ran.error().message();
    waitedRan = true;
  });
  awaitWaiting(*db, 1);
  waiting.join();
  EXPECT_TRUE(waitedRan);

  struct Case {
    const char* client;  // empty: the server's own
    bool runs;
  };
  for (const Case& c : {Case{"light", true}, Case{"", true}, Case{"n1", false}, Case{"newcomer", false}, Case{"turned", false}}) {
    SCOPED_TRACE(c.client);
    const ClientScope scope(c.client);
    auto ran = db->NewQuery("SELECT 2").WithWaitBudget(100ms).Scalar();
    EXPECT_EQ(ran.has_value(), c.runs);
    if (!c.runs && !ran) {
      EXPECT_TRUE(is(ran.error(), ErrNoFreeConnection)) << ran.error().message();
    }
  }
  // One beyond the bound served them all, kept while the room lasts.
  EXPECT_EQ(db->openConnections(), 5);
  held.clear();
  EXPECT_EQ(db->openConnections(), 4);
}

// While a short statement of a client known to run short ones has just
// begun, the statements of other clients pause now and then to leave it the
// cores; the server's own and the short client's own do not, nor does
// anyone once no short statement runs.
TEST_F(ClientSharePoolTest, StatementsGiveWayToShortOnesRunningBeside) {
  auto db = open("data.db", {.maxOpenConns = 4, .maxIdleConns = 4});
  makeKnown(*db, {"light"});
  const std::string work =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) SELECT count(*) FROM c";
  auto pausesRunningAs = [&](const char* client) {
    const int64_t before = db->pausesForShortStatements();
    const ClientScope scope(client);
    EXPECT_TRUE(db->NewQuery(work).Scalar().has_value());
    return db->pausesForShortStatements() - before;
  };
  struct Case {
    const char* client;
    bool shortRuns;
    bool pauses;
  };
  for (const Case& c : {Case{"heavy", true, true}, Case{"", true, false}, Case{"light", true, false},
                        Case{"heavy", false, false}}) {
    SCOPED_TRACE(std::string(c.client) + (c.shortRuns ? " beside a short statement" : " alone"));
    std::unique_ptr<testing::HeldConnection> shortOne;
    if (c.shortRuns) shortOne = std::make_unique<testing::HeldConnection>(db, "light");
    EXPECT_EQ(pausesRunningAs(c.client) > 0, c.pauses);
  }
}

TEST_F(ClientSharePoolTest, StatementsPastTheWaitingBoundAreRefusedAtOnce) {
  auto db = open("data.db", {.maxOpenConns = 1, .maxIdleConns = 1, .clientWaiting = 2});
  // Known to run long statements (one whose statements are short waits as
  // they come, up to a bound of its own).
  {
    testing::HeldConnection first(db, "a");
    std::this_thread::sleep_for(4 * ClientShare::kShortHold);
  }
  auto held = std::make_unique<testing::HeldConnection>(db, "a");
  std::vector<std::jthread> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.emplace_back([&db] {
      const ClientScope scope("a");
      EXPECT_TRUE(db->NewQuery("SELECT 1").Scalar().has_value());
    });
  }
  awaitWaiting(*db, 2);
  {
    const ClientScope scope("a");
    auto refused = db->NewQuery("SELECT 1").Scalar();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(is(refused.error(), ErrNoFreeConnection));
    EXPECT_EQ(db->waitingStatements(), 2);
  }
  held->release();
}

TEST_F(ClientSharePoolTest, AWriteNamesTheTablesItChanged) {
  auto db = open("data.db", {.maxOpenConns = 1, .maxIdleConns = 1});
  exec(*db, "CREATE TABLE a (x)");
  exec(*db, "CREATE TABLE b (x)");
  exec(*db, "INSERT INTO b VALUES (1)");
  const int64_t before = db->writesEnded();
  exec(*db, "INSERT INTO a VALUES (1)");
  EXPECT_GT(db->writesEnded(), before);
  EXPECT_GT(db->lastChangeOf({"a"}), before);
  EXPECT_GT(db->lastChangeOf({"A"}), before) << "names as SQLite matches them";
  EXPECT_LE(db->lastChangeOf({"b"}), before);
  // A table emptied at once names no rows: every table counts as changed.
  const int64_t emptied = db->writesEnded();
  exec(*db, "DELETE FROM b");
  EXPECT_GT(db->lastChangeOf({"a"}), emptied);
}

}  // namespace
}  // namespace qs::sqldb
