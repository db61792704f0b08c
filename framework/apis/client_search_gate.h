#pragma once

// What a client may still run of its searches (lists built from its own
// filter or sort).
//
// Each costly search may hold read connections for its whole budget, so a
// client sending many together would hold the whole pool (and the workers
// waiting for it) while other users' plain lists queue behind them. A
// client runs a few searches at a time, and for a while after one of them
// ran out of its budget only one; a further one is refused at once (it
// holds no worker while it waits for nothing).
//
// What the statements of all clients together hold of the read
// connections is shared by the pool itself, by what each client's
// statements took lately (sqldb::ClientShare), whatever their shape.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace qs::core {
class App;
class RequestEvent;
}  // namespace qs::core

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

// The app's gate.
[[nodiscard]] std::shared_ptr<ClientSearchGate> clientSearchGate(core::App& app);

// Who runs a search, for the gate: the auth record, or for a guest the
// network its address counts under for the rate limits (an IPv6 /64, so
// that a guest cannot be a new client with every address it holds).
[[nodiscard]] std::string searchClientOf(const core::RequestEvent& e);

// The client the request's statements are counted to on the app's
// databases (sqldb::ClientScope): as searchClientOf, and none (the
// server's own work) for a superuser.
[[nodiscard]] std::string requestClientOf(const core::RequestEvent& e);

}  // namespace qs::apis
