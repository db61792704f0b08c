#pragma once

// What every connection of a server sees: its settings, its worker pool,
// the shutdown flags and the count of open connections.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/apis/server/abuse_box.h"
#include "framework/apis/server/client_ledger.h"
#include "framework/apis/server/memory_return.h"
#include "framework/apis/server/server.h"
#include "framework/apis/server/worker_pool.h"
#include "framework/tools/router/mux.h"

namespace qs::apis::server {

class TlsContexts;

// A zero limit means none.
[[nodiscard]] inline std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point from,
                                                                         std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return std::chrono::steady_clock::time_point::max();
  return from + limit;
}

// A handed-over body is read in pieces of this size, the next one while
// the one before is written.
inline constexpr size_t kSourcePiece = 64 * 1024;
// A write completes as a whole (up to what a response has in flight), so
// its floor is judged over a longer window than the body's: a slow but
// reading client finishes one within it.
inline constexpr int kWriteWindowFactor = 3;

// Connections open in every server of the process, against the
// ConnectionBudget.
inline std::atomic<size_t> processConnections{0};

struct ServerShared {
  router::HTTPHandler handler;
  std::chrono::milliseconds readTimeout{0};
  std::chrono::milliseconds readHeaderTimeout{0};
  std::chrono::milliseconds writeTimeout{0};
  std::chrono::milliseconds idleTimeout{0};
  size_t maxHeaderBytes = 0;
  size_t minBodyBytes = 0;
  uint64_t maxBodyReadAhead = 0;
  std::function<int64_t(const router::Request&)> bodyLimitOf;
  std::function<bool(std::string_view)> isTrustedProxy;
  std::function<std::string(const router::Request&)> clientAddressOf;
  // What each client network holds (connections, bodies, body bytes,
  // unsent answer bytes) against its bounds.
  std::shared_ptr<ClientLedger> clients = std::make_shared<ClientLedger>();
  // Answer bytes one connection may have built and not yet sent before
  // its new requests wait (HTTP/2) for its client to read.
  uint64_t maxUnsentPerConnection = 0;
  // Handlers now waiting for a body that was not read whole first, and
  // how many may.
  std::atomic<int> streamedBodies{0};
  int maxStreamedBodies = 2;
  std::chrono::milliseconds minBodyWindow{0};
  std::chrono::milliseconds abusePenalty{0};
  AbuseBox abusers;
  bool h2c = false;
  std::optional<TLSConfig> tls;
  std::function<void(std::string_view)> errorLog;

  std::unique_ptr<WorkerPool> workers;
  std::shared_ptr<TlsContexts> tlsContexts;

  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> baseCanceled{false};
  std::atomic<size_t> open{0};
  std::atomic<size_t> refusing{0};  // connections past the cap being told so

  std::mutex mu;
  std::condition_variable allClosed;

  // False when the network holds its share of body reads already.
  [[nodiscard]] bool enterBodyRead(const std::string& network) { return clients->enterBody(network); }
  [[nodiscard]] bool enterStreamedBody() {
    if (streamedBodies.fetch_add(1, std::memory_order_acq_rel) >= maxStreamedBodies) {
      streamedBodies.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    return true;
  }
  void leaveStreamedBody() { streamedBodies.fetch_sub(1, std::memory_order_acq_rel); }
  void leaveBodyRead(const std::string& network) { clients->leaveBody(network); }

  void log(std::string_view line) const {
    if (errorLog) errorLog(line);
  }
  // A connection's socket was closed; `network`: the client network it
  // was counted under when it was accepted.
  void connectionClosed(const std::string& network) {
    clients->leaveConnection(network);
    connectionLeft();
    processConnections.fetch_sub(1, std::memory_order_relaxed);
    if (open.fetch_sub(1) == 1) {
      std::lock_guard lock(mu);
      allClosed.notify_all();
    }
  }
  // The client network a request counts under: its connection's, or on
  // a trusted proxy's connection the one of the client the proxy names.
  [[nodiscard]] std::string requestNetwork(bool viaProxy, const std::string& connectionNetwork,
                                           const router::Request& req) const;
  // The smaller of the header and whole-request limits, from `start`.
  [[nodiscard]] std::chrono::steady_clock::time_point headerDeadline(std::chrono::steady_clock::time_point start) const {
    return std::min(deadlineAfter(start, readHeaderTimeout), deadlineAfter(start, readTimeout));
  }
  [[nodiscard]] std::chrono::milliseconds idleLimit() const {
    return idleTimeout.count() > 0 ? idleTimeout : readTimeout;
  }

};

// One of the streamed bodies' turns (ServerShared::enterStreamedBody),
// given back once: by whichever comes first of the body's end, its
// answer's last bytes being handed to the connection, and the handler's
// return, so that a client that sends its next long body the moment it
// has the answer finds the turn free.
class StreamedTurn {
 public:
  explicit StreamedTurn(ServerShared& shared) : shared_(shared) {}
  ~StreamedTurn() { release(); }
  StreamedTurn(const StreamedTurn&) = delete;
  StreamedTurn& operator=(const StreamedTurn&) = delete;
  void release() {
    if (held_.exchange(false, std::memory_order_acq_rel)) shared_.leaveStreamedBody();
  }

 private:
  ServerShared& shared_;
  std::atomic<bool> held_{true};
};

}  // namespace qs::apis::server
