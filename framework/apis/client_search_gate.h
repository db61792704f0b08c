#pragma once

// What a client may still run of its searches (lists built from its own
// filter or sort), and what all the costly ones together may hold of the
// read connections.
//
// Each costly search may hold read connections for its whole budget, so a
// client sending many together would hold the whole pool (and the workers
// waiting for it) while other users' plain lists queue behind them. A
// client runs a few searches at a time, and for a while after one of them
// ran out of its budget only one; a further one is refused at once (it
// holds no worker while it waits for nothing).
//
// Clients are many (sign-up is open, a guest may come from many
// addresses), so the costly statements of all clients together are held to
// a share of the read connections (CostlyReadShare): the rest serves plain
// lists, views, the reads of writes and cheap filters, whatever the costly
// ones do.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qs::core {
class App;
class RequestEvent;
}  // namespace qs::core

namespace qs::sqldb {
class Query;
}  // namespace qs::sqldb

namespace qs::apis {

class ClientSearchGate {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a client stays held to one search at a time after one ran
  // out; how many such clients are remembered (the oldest marks give
  // way first once expired; past the bound no more are kept).
  static constexpr std::chrono::seconds kHeldFor{60};
  static constexpr size_t kMaxHeldClients = 10000;

  // `maxRunning`: the searches one client may run at once (at least 1).
  explicit ClientSearchGate(int maxRunning = defaultMaxRunning());
  // Two per core, at least eight: a page of an app may well load several
  // filtered lists at once (a browser opens six connections to a host),
  // but one client cannot take every worker.
  [[nodiscard]] static int defaultMaxRunning();

  // A running search; given back when destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : gate_(other.gate_), client_(std::move(other.client_)) { other.gate_ = nullptr; }
    // Gives back the search held, if any, and takes over `other`'s.
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
    [[nodiscard]] bool held() const { return gate_ != nullptr; }

   private:
    friend class ClientSearchGate;
    Slot(ClientSearchGate* gate, std::string client) : gate_(gate), client_(std::move(client)) {}
    ClientSearchGate* gate_ = nullptr;
    std::string client_;
  };

  // A search of `client` may start: a held slot, or none when the client
  // runs as many as it may, or is held to one search at a time and one of
  // it runs.
  [[nodiscard]] Slot Admit(const std::string& client, Clock::time_point now = Clock::now());

  // A search of `client` ran out of its budget.
  void RanOut(const std::string& client, Clock::time_point now = Clock::now());

  // The searches of `client` running now, and whether it is held (tests).
  [[nodiscard]] int Running(const std::string& client);
  [[nodiscard]] bool Held(const std::string& client, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    int running = 0;
    Clock::time_point heldUntil{};
  };

  void release(const std::string& client);
  // Drops entries with nothing running whose mark expired.
  void sweepLocked(Clock::time_point now);

  const int maxRunning_;
  std::mutex mu_;
  // Clients with a search running or a mark not yet expired.
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
};

// The read connections that costly statements of all clients together may
// hold: a statement takes a turn before it asks the pool for a connection
// and gives it back when it ends. Turns are served first come, first
// served; a statement that finds as many waiting as there are turns is
// refused at once, so the costly work waiting holds a bounded number of
// workers too.
class CostlyReadShare {
 public:
  using Clock = std::chrono::steady_clock;

  // `turns`: statements at once; as many may wait (both at least 1).
  explicit CostlyReadShare(int turns);
  CostlyReadShare(const CostlyReadShare&) = delete;
  CostlyReadShare& operator=(const CostlyReadShare&) = delete;

  // A turn taken; given back when destroyed.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : share_(std::exchange(other.share_, nullptr)) {}
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();
    [[nodiscard]] bool held() const { return share_ != nullptr; }

   private:
    friend class CostlyReadShare;
    explicit Turn(CostlyReadShare* share) : share_(share) {}
    CostlyReadShare* share_ = nullptr;
  };

  // A turn, waiting for one at most until `until` (none: without bound);
  // none held when no turn came in time or too many wait already.
  [[nodiscard]] Turn Take(const std::optional<Clock::time_point>& until);

  [[nodiscard]] int turns() const { return turns_; }
  // Turns held and statements waiting now (tests).
  [[nodiscard]] int Running();
  [[nodiscard]] int Waiting();

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };

  void giveBack();

  const int turns_;
  std::mutex mu_;
  int running_ = 0;             // guarded by mu_
  std::deque<Waiter*> waiters_;  // guarded by mu_; first come first
};

// The app's gate.
[[nodiscard]] std::shared_ptr<ClientSearchGate> clientSearchGate(core::App& app);

// The app's share: half of the read connections a pool of this machine
// opens (the other half is never taken by costly work).
[[nodiscard]] std::shared_ptr<CostlyReadShare> costlyReadShare(core::App& app);

// Makes every execution of `query` take a turn of `share` first (waiting
// at most as long as the query may wait for a connection), around the
// exec hook it has. A statement that gets no turn fails as one that found
// no free connection (sqldb::ErrNoFreeConnection) without having run.
void withCostlyReadShare(sqldb::Query& query, std::shared_ptr<CostlyReadShare> share);

// Who runs a search, for the gate: the auth record, or for a guest the
// network its address counts under for the rate limits (an IPv6 /64, so
// that a guest cannot be a new client with every address it holds).
[[nodiscard]] std::string searchClientOf(const core::RequestEvent& e);

}  // namespace qs::apis
