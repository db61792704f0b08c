#pragma once

// What each client network (an IPv4 address, an IPv6 /64, as
// clientNetworkOf) holds of the server right now, against its bounds and a
// bound for all clients together: open connections, request bodies on
// their way, body bytes held (in memory, and in all), and answer bytes
// built but not yet sent. Both protocols' sessions count here, so that one
// client cannot take by opening more connections, or by switching
// protocol, what the bounds give it. Past a bound the client that asks is
// refused; what others hold is never touched.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qs::apis::server {

struct ClientBounds {
  // Zero switches a bound off.
  size_t connections = 0;       // open connections per network
  size_t bodies = 0;            // request bodies being read per network
  uint64_t bodyMemory = 0;      // body bytes kept in memory per network (the rest goes to disk)
  uint64_t allBodyMemory = 0;   // the same for all networks together
  uint64_t bodyBytes = 0;       // body bytes held, memory and disk, per network
  uint64_t allBodyBytes = 0;    // the same for all networks together
  uint64_t unsent = 0;          // answer bytes built and not yet sent, per network
  uint64_t allUnsent = 0;       // the same for all networks together
};

class ClientLedger {
 public:
  explicit ClientLedger(ClientBounds bounds = {}) : bounds_(bounds) {}
  ClientLedger(const ClientLedger&) = delete;
  ClientLedger& operator=(const ClientLedger&) = delete;

  void setBounds(const ClientBounds& bounds) {
    std::lock_guard lock(mu_);
    bounds_ = bounds;
  }
  [[nodiscard]] ClientBounds bounds() const {
    std::lock_guard lock(mu_);
    return bounds_;
  }

  // Each enter/hold that succeeded is matched by one leave/release. A
  // trusted proxy's connections are counted but not capped: they carry
  // many clients, each counted by its own network once its request is
  // known.
  [[nodiscard]] bool enterConnection(const std::string& network, bool capped = true);
  void leaveConnection(const std::string& network);
  [[nodiscard]] bool enterBody(const std::string& network);
  void leaveBody(const std::string& network);
  // Body bytes about to be kept: false (nothing counted) past the
  // network's or everyone's bound on held bytes.
  [[nodiscard]] bool holdBodyBytes(const std::string& network, uint64_t n);
  // As holdBodyBytes, and also within the bounds on memory: false when
  // these bytes should go to disk instead (they are then not counted).
  [[nodiscard]] bool holdBodyMemory(const std::string& network, uint64_t n);
  void releaseBody(const std::string& network, uint64_t bytes, uint64_t memory);
  void addUnsent(const std::string& network, uint64_t n);
  void removeUnsent(const std::string& network, uint64_t n);
  // Whether the network, or all networks, have as many answer bytes
  // waiting for their clients as they may.
  [[nodiscard]] bool unsentPast(const std::string& network) const;

  struct Held {
    size_t connections = 0;
    size_t bodies = 0;
    uint64_t bodyMemory = 0;
    uint64_t bodyBytes = 0;
    uint64_t unsent = 0;
  };
  [[nodiscard]] Held of(const std::string& network) const;
  [[nodiscard]] Held all() const;

 private:
  void dropIfEmpty(std::unordered_map<std::string, Held>::iterator it);
  [[nodiscard]] bool enter(const std::string& network, size_t Held::*count, size_t bound);
  void leave(const std::string& network, size_t Held::*count);

  mutable std::mutex mu_;
  ClientBounds bounds_;                           // guarded by mu_
  std::unordered_map<std::string, Held> held_;    // guarded by mu_
  Held total_;                                    // guarded by mu_
};

// The answer bytes of one connection built and not yet sent, counted for
// the network of the request each belongs to (the connection's own, or on
// a trusted proxy's connection the client's the proxy names); the
// connection's own bound pauses its new work.
class UnsentBytes {
 public:
  explicit UnsentBytes(std::shared_ptr<ClientLedger> ledger) : ledger_(std::move(ledger)) {}
  ~UnsentBytes() { clear(); }
  UnsentBytes(const UnsentBytes&) = delete;
  UnsentBytes& operator=(const UnsentBytes&) = delete;

  void add(const std::string& network, uint64_t n) {
    if (n == 0) return;
    auto it = std::find_if(byNetwork_.begin(), byNetwork_.end(), [&](const auto& e) { return e.first == network; });
    if (it == byNetwork_.end()) it = byNetwork_.insert(byNetwork_.end(), {network, 0});
    it->second += n;
    bytes_ += n;
    ledger_->addUnsent(network, n);
  }
  void remove(const std::string& network, uint64_t n) {
    auto it = std::find_if(byNetwork_.begin(), byNetwork_.end(), [&](const auto& e) { return e.first == network; });
    if (it == byNetwork_.end()) return;
    n = std::min(n, it->second);
    if (n == 0) return;
    it->second -= n;
    bytes_ -= n;
    ledger_->removeUnsent(network, n);
    if (it->second == 0) byNetwork_.erase(it);
  }
  void clear() {
    for (const auto& [network, n] : byNetwork_) ledger_->removeUnsent(network, n);
    byNetwork_.clear();
    bytes_ = 0;
  }
  [[nodiscard]] uint64_t bytes() const { return bytes_; }
  // New work of this connection waits past its own bound; the network's
  // bound refuses it.
  [[nodiscard]] bool connectionPast(uint64_t bound) const { return bound > 0 && bytes_ >= bound; }
  [[nodiscard]] bool networkPast(const std::string& network) const { return ledger_->unsentPast(network); }

 private:
  std::shared_ptr<ClientLedger> ledger_;
  // Touched on the connection's I/O thread only; one entry but on a
  // proxy's connection.
  std::vector<std::pair<std::string, uint64_t>> byNetwork_;
  uint64_t bytes_ = 0;
};

}  // namespace qs::apis::server
