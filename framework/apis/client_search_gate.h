#pragma once

// How many searches built from a client's own filter or sort one client
// may run at once. Each such search may hold read connections for up to
// its run budget; without a bound per client, one signed-in user sending
// many of them together holds the whole read pool (and the workers that
// wait for it), and every other user's plain list waits behind them.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qs::core {
class App;
}  // namespace qs::core

namespace qs::apis {

class ClientSearchGate {
 public:
  // `perClient` searches of one client run at once; at least one.
  explicit ClientSearchGate(int perClient);

  // A held place of one search; given back when destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : gate_(other.gate_), client_(std::move(other.client_)) { other.gate_ = nullptr; }
    // Gives back the place held, if any, and takes over `other`'s.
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

  // A place for one search of `client`, waiting up to `wait` for one of
  // its own to end; a slot that is not held when they all stayed busy.
  [[nodiscard]] Slot Acquire(const std::string& client, std::chrono::milliseconds wait);

  // The searches of `client` running now (for tests).
  [[nodiscard]] int Running(const std::string& client);

 private:
  void release(const std::string& client);

  const int perClient_;
  std::mutex mu_;
  std::condition_variable freed_;
  // Only clients with a search running have an entry, so the map holds
  // no more entries than there are searches in flight.
  std::map<std::string, int, std::less<>> running_;  // guarded by mu_
};

// The app's gate: one place per client for every half of the read pool's
// share that a client's searches may take (a search's page and count
// queries run side by side), at least one.
[[nodiscard]] std::shared_ptr<ClientSearchGate> clientSearchGate(core::App& app);

// Places per client for a process with this many usable cores.
[[nodiscard]] int clientSearchPlaces(int cores);

}  // namespace qs::apis
