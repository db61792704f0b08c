#pragma once

// Who the statements of a thread run for, and how a pool shares its
// connections between those clients by what their statements took.
//
// A request names its client once (ClientScope, for the thread that runs
// it); every statement and transaction it starts on a pool is then counted
// to that client: how long it held a connection, less the time its thread
// waited for a core meanwhile (Hold::took), decayed with a half-life of five
// seconds, is the client's recent use of that pool. When the pool is
// contended, the next connection goes to the waiting client that used
// least lately, whatever the shape of its statements. So that one client
// cannot take a pool with many parallel statements, and a client that
// used much lately cannot take the last connections from those that used
// little:
// - a client holds at most the pool's share (all connections but a
//   reserve of a quarter, at least one, in a pool of two or more);
// - clients past their light use, those whose holds lately were long or
//   one of whose statements holds its connection long now, and clients
//   new to the pool together hold at most that share: the
//   reserve waits for clients known to run short statements and use
//   little (so that a flood of new clients, each one long statement,
//   cannot take it either);
// - a client kept out of the reserve has at most as many statements
//   waiting as it may hold (or the pool's own bound; a new one twice
//   that), and such clients together at most the share; a statement past
//   that is refused at once as one that found no free connection, so that
//   waiting for a busy pool holds a bounded number of threads (a light
//   client's statements wait as they come: a page loading its lists);
// - the reserve stays the reserve when the clients holding it turn out to
//   run long statements (a client whose statements were all short starts
//   one that takes a second): while the connections held by restricted
//   clients, or held longer than a short statement, leave fewer than the
//   reserve to the others, the pool opens as many connections beyond its
//   bound (at most its bound again) for the server's own statements and
//   those of clients known to run short ones, so that these never wait
//   for long statements to end.
// Statements of no client (the server's own work) are not counted and go
// first.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qs::sqldb {

// Names the client of the statements the calling thread runs while it
// lives (scopes nest; the innermost names it).
class ClientScope {
 public:
  // Empty: the server's own work.
  explicit ClientScope(std::string client);
  explicit ClientScope(std::shared_ptr<const std::string> client);
  ~ClientScope();
  ClientScope(const ClientScope&) = delete;
  ClientScope& operator=(const ClientScope&) = delete;

 private:
  std::shared_ptr<const std::string> previous_;
};

// The client the calling thread runs statements for; null for none.
[[nodiscard]] std::shared_ptr<const std::string> currentClient();

// The accounting and the rules above for one pool; not locked itself (the
// pool holds its own lock around every call).
class ClientShare {
 public:
  using Clock = std::chrono::steady_clock;

  // Recent use under which a client always counts as light, and its
  // half-life. Past it a client is heavy only when its use is near what
  // the clients that used the pool most lately used (at least a
  // kNearTheMost-th of the use-weighted mean of all clients' use): when
  // many clients use the pool, those that take most of it are held to
  // their share while one that uses a small part of it stays light,
  // however long every statement takes on a loaded machine. A quarter,
  // not a half: clients sending the same costly statements measure
  // apart by as much as twice, as their threads share the cores unevenly,
  // and each must count with the others, while a client whose statements
  // are cheap uses tens of times less than they do.
  static constexpr std::chrono::milliseconds kLightUse{250};
  static constexpr double kNearTheMost = 4;
  static constexpr std::chrono::milliseconds kHalfLife{5000};
  // How long a client's holds lately took, typically, under which its
  // statements count as short.
  static constexpr std::chrono::milliseconds kShortHold{50};
  // How long a client's statement waits for a connection at most.
  static constexpr std::chrono::milliseconds kClientWait{1000};

  // A connection held for a client, counted until given back.
  struct Hold {
    std::shared_ptr<const std::string> client;
    Clock::time_point since{};
    // When the thread that uses it began to, and how long that thread had
    // waited for a core by then (-1: not stamped; the hold then counts
    // its wall-clock time).
    Clock::time_point stampedAt{};
    int64_t runWaitSinceNs = -1;
    std::thread::id thread{};
    // Set by take: counted among its pool's short statements while it
    // lasts (see ShortStatements), or giving way to them.
    bool shortStatement = false;
    bool givesWay = false;

    // Called on the thread that uses the connection, once it has it.
    void stamp();
    // What the hold took up to now: the time its thread had the
    // connection, less the time the machine kept that thread waiting for
    // a core meanwhile, when one thread held it throughout; its
    // wall-clock time otherwise. On a loaded machine every statement takes
    // longer while it waits for a core, the cheap ones as much as the
    // costly ones; without that wait a hold counts what its work took
    // (its processing, and any time it spent blocked with the connection,
    // which others could not use meanwhile), so that a client's use tells
    // its own work from the load others put on the machine.
    [[nodiscard]] Clock::duration took(Clock::time_point now) const;
  };

  // `connections`: the pool's bound (0: none, then only the order holds);
  // `waiting`: statements one client may have waiting (0: its share).
  void configure(int connections, int waiting);

  // Whether `client` may take a free connection now.
  // `free`: the connections free now (the one handed on included).
  [[nodiscard]] bool mayTake(const std::shared_ptr<const std::string>& client, Clock::time_point now,
                             int free = 2);
  // Whether a statement of `client` may wait for one.
  [[nodiscard]] bool mayWait(const std::shared_ptr<const std::string>& client, Clock::time_point now);
  // What `client` used lately, in milliseconds (the holds it has now
  // counted as far as they went): lower goes first.
  [[nodiscard]] double useOf(const std::shared_ptr<const std::string>& client, Clock::time_point now);
  // Where a waiting statement of `client` stands in the turns: lower goes
  // first. Its use, but a client new to the pool stands as one at the
  // edge of the light use: after the clients known to use little, before
  // those known to use much (a flood of new clients, each one costly
  // statement, would otherwise go before every user the pool knows).
  [[nodiscard]] double turnOf(const std::shared_ptr<const std::string>& client, Clock::time_point now);

  [[nodiscard]] Hold take(const std::shared_ptr<const std::string>& client, Clock::time_point now);
  // `took`: what the hold cost (Hold::took, measured before the pool's
  // lock is taken).
  void giveBack(const Hold& hold, Clock::time_point now, Clock::duration took);
  void giveBack(const Hold& hold, Clock::time_point now) { giveBack(hold, now, now - hold.since); }
  // A wait begins; whether it counts as one of a client known to run long
  // statements (bounded in time and counted with the others; to be told
  // back when it ends).
  [[nodiscard]] bool waitBegins(const std::shared_ptr<const std::string>& client, Clock::time_point now);
  void waitEnds(const std::shared_ptr<const std::string>& client, bool restricted);

  [[nodiscard]] int share() const { return share_; }

  // Connections the pool may open beyond its bound now (see the top).
  [[nodiscard]] int roomBeyond(Clock::time_point now);
  // Whether `client` may take one of them: the server's own statements
  // and a client known to run short ones, not kept out of the reserve and
  // holding no connection long itself.
  [[nodiscard]] bool mayTakeBeyond(const std::shared_ptr<const std::string>& client, Clock::time_point now);

 private:
  struct Use {
    double ms = 0;  // decayed to `at`
    Clock::time_point at{};
    int held = 0;
    std::vector<Clock::time_point> heldSince;  // the holds' start times, the oldest first
    int waiting = 0;
    bool known = false;  // one of its holds ended: what it uses is known
    double typicalHoldMs = 0;  // of its last holds, the later weighing more
  };

  Use& useEntry(const std::string& client, Clock::time_point now);
  static void decay(Use& use, Clock::time_point now);
  [[nodiscard]] bool heavy(Use& use, Clock::time_point now);
  // What `use` amounts to now, with the holds still going.
  [[nodiscard]] static double usedNow(const Use& use, Clock::time_point now);
  // Kept out of the reserve: past its light use, its holds lately long, or
  // not known yet and already holding a connection (a client new to the
  // pool has shown nothing of what it uses: it may take one connection of
  // the reserve, so that a new user is served while others flood, but a
  // flood of new clients holds no more of it than one each).
  [[nodiscard]] bool restricted(Use& use, Clock::time_point now) {
    return (!use.known && use.held > 0) || holdingLong(use, now) || longHolds(use, now) || heavy(use, now);
  }
  // One of its statements has held its connection past the light use and
  // still does: what the client uses shows before that statement ends, so
  // that a client whose statements were short so far cannot take the
  // reserve for further long ones beside it (a user's few views, each
  // held for seconds by a costly rule).
  [[nodiscard]] static bool holdingLong(const Use& use, Clock::time_point now) {
    return !use.heldSince.empty() && now - use.heldSince.front() > kLightUse;
  }
  // Its holds lately long: past the short hold, and at least a quarter as
  // long as the holds of the clients that used the pool most (the
  // use-weighted mean of the clients' typical holds), so that when every statement
  // takes longer (a loaded machine, a busy page cache) the client whose
  // statements are short beside the others' still counts as short.
  [[nodiscard]] bool longHolds(const Use& use, Clock::time_point now) {
    return use.typicalHoldMs > static_cast<double>(kShortHold.count()) &&
           kNearTheMost * use.typicalHoldMs >= weightedTypicalHold(now);
  }
  [[nodiscard]] double weightedTypicalHold(Clock::time_point now);
  // Known to run short statements, not restricted, none of its holds long
  // now: what mayTakeBeyond asks of a client.
  [[nodiscard]] bool runsShort(Use& use, Clock::time_point now);
  // The connections held now by clients new to the pool.
  [[nodiscard]] int newHeld() const;
  // The connections held now by restricted clients.
  [[nodiscard]] int restrictedHeld(Clock::time_point now);
  // The sums over all clients of their use and of its square, decayed to
  // `now` (the square with half the half-life, as a square of a decayed
  // value decays): their ratio is the use-weighted mean use.
  void decayTotals(Clock::time_point now);
  [[nodiscard]] double weightedMeanUse(Clock::time_point now);
  // `use` moved from `before` (its use and typical hold) to its values now.
  void countUse(const Use& use, double before, double typicalBefore, Clock::time_point now);
  void sweep(Clock::time_point now);

  int connections_ = 0;
  int share_ = 0;    // 0: no bound
  int waiting_ = 0;  // per client; 0: no bound
  int restrictedWaiting_ = 0;
  double useSum_ = 0;
  double useSquares_ = 0;
  double useTimesHold_ = 0;  // each client's use times its typical hold, summed
  Clock::time_point totalsAt_{};
  std::unordered_map<std::string, Use> uses_;  // its elements stay where they are until erased
  std::vector<Use*> holding_;                  // the clients holding connections now
};

}  // namespace qs::sqldb
