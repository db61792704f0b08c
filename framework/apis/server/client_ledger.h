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

  // Each enter/hold that succeeded is matched by one leave/release.
  [[nodiscard]] bool enterConnection(const std::string& network);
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
// its network too; the connection's own bound pauses its new work.
class UnsentBytes {
 public:
  UnsentBytes(std::shared_ptr<ClientLedger> ledger, std::string network)
      : ledger_(std::move(ledger)), network_(std::move(network)) {}
  ~UnsentBytes() { clear(); }
  UnsentBytes(const UnsentBytes&) = delete;
  UnsentBytes& operator=(const UnsentBytes&) = delete;

  void add(uint64_t n) {
    if (n == 0) return;
    bytes_ += n;
    ledger_->addUnsent(network_, n);
  }
  void remove(uint64_t n) {
    n = std::min(n, bytes_);
    if (n == 0) return;
    bytes_ -= n;
    ledger_->removeUnsent(network_, n);
  }
  void clear() { remove(bytes_); }
  [[nodiscard]] uint64_t bytes() const { return bytes_; }
  // New work of this connection waits past its own bound; the network's
  // bound refuses it.
  [[nodiscard]] bool connectionPast(uint64_t bound) const { return bound > 0 && bytes_ >= bound; }
  [[nodiscard]] bool networkPast() const { return ledger_->unsentPast(network_); }

 private:
  std::shared_ptr<ClientLedger> ledger_;
  std::string network_;
  uint64_t bytes_ = 0;  // touched on the connection's I/O thread only
};

}  // namespace qs::apis::server
