#pragma once

// Password hashes take turns. A hash (or a comparison with one) is pure
// CPU work of tens of milliseconds: left alone, a few clients signing up
// at once take every core and everyone else's requests wait for a core.
// So only so many hashes run at once (half the cores, at least one), and
// when hashes wait, the next turn goes to the server's own, then to the
// waiting client with the fewest hashes running, and among those the one
// that hashed least lately (routine::FairQueue, by the hashes' CPU time),
// so that one client signing up again and again cannot keep another's
// sign-in waiting behind it either.
//
// The client is the one the calling thread's statements are counted to
// (sqldb::ClientScope): the account, else the network. A hash waits for
// its turn as a blocking wait (the handler thread's slot goes to other
// requests meanwhile), but a client's hashes past a few waiting hold their
// threads, so that one client's waiting hashes never take every thread. A
// thread inside a write transaction does not wait at all: the writer it
// holds would wait with it; its hash runs at once, and counts.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "framework/tools/routine/fair_queue.h"

namespace qs::core {

class PasswordHashTurns {
  struct Waiter;

 public:
  explicit PasswordHashTurns(int slots);
  PasswordHashTurns(const PasswordHashTurns&) = delete;
  PasswordHashTurns& operator=(const PasswordHashTurns&) = delete;

  // A turn held; given back, charged with the CPU time its thread used
  // meanwhile, when it goes.
  class Turn {
   public:
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    friend class PasswordHashTurns;
    Turn(PasswordHashTurns& owner, routine::FairQueue<Waiter*>::Client* client, std::string key);
    PasswordHashTurns& owner_;
    routine::FairQueue<Waiter*>::Client* client_;  // null: a turn taken outside the queue
    std::string key_;                              // for a turn outside the queue: whom to charge
    std::chrono::nanoseconds cpuAtStart_;
  };

  // Waits for a turn of `client` (empty: the server's own work).
  [[nodiscard]] Turn take(const std::string& client);

  // Turns held now, and hashes waiting for one.
  [[nodiscard]] int running();
  [[nodiscard]] size_t waiting();
  // Turns taken so far by threads inside a write transaction: each one a
  // hash that held the single writer while it ran.
  [[nodiscard]] uint64_t takenHoldingWriter();

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
    routine::FairQueue<Waiter*>::Client* client = nullptr;
  };
  // Hands free turns to the next waiters; the caller holds mu_.
  void grantLocked();
  void giveBack(routine::FairQueue<Waiter*>::Client* client, const std::string& key,
                std::chrono::nanoseconds cost);

  const int slots_;
  std::mutex mu_;
  routine::FairQueue<Waiter*> queue_;  // guarded by mu_
  int running_ = 0;                    // turns held, guarded by mu_
  uint64_t takenHoldingWriter_ = 0;    // guarded by mu_
};

// The process's turns: half the usable cores, at least one.
[[nodiscard]] PasswordHashTurns& passwordHashTurns();

}  // namespace qs::core
