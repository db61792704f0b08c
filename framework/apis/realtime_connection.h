#pragma once

// One open realtime stream and the app-wide registry of them, shared by
// the realtime files.
//
// Every event for a client goes through one FIFO of the connection, with a
// single drainer at a time: the drainer fires OnRealtimeMessageSend and
// hands the event to the stream's queue. When that queue is full the
// drainer parks the event and leaves; the stream's drain wakes it again.
// So a sender never waits (Client::Send returns once the FIFO took the
// message), no thread is held for a stalled reader, and one client's
// events keep their order. A FIFO that would overflow, or a stream queue
// that stays full for the write timeout, drops the client.
//
// The drainer runs on the sender's thread while no OnRealtimeMessageSend
// handler is bound (it only queues bytes then), else on the shared task
// pool.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <optional>
#include <stop_token>
#include <string>

#include "framework/apis/realtime_stream.h"
#include "framework/core/app.h"
#include "framework/core/request_event.h"
#include "framework/tools/subscriptions/client.h"
#include "framework/tools/subscriptions/message.h"

namespace qs::apis::realtime_detail {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::chrono::milliseconds idleTimeout;
    std::chrono::milliseconds maxTimeout;
    std::chrono::milliseconds writeTimeout;
    size_t maxPendingBytes;
  };

  Connection(core::AppPtr app, std::shared_ptr<subscriptions::Client> client, std::shared_ptr<StreamWriter> writer,
             Limits limits);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Registers the client, hooks the channel, the stream's end and the
  // shutdown token, and starts the timers. Call once, then connect().
  void start(std::stop_token done);

  // Delivers the first event, firing OnRealtimeMessageSend with `req` as
  // the request event; events offered in the meantime follow it. False
  // when it was not delivered; the connection is then finished.
  bool connect(subscriptions::Message message, core::RequestEvent& req);
  // Puts the event at the end of the client's FIFO. Never blocks.
  void offer(subscriptions::Message message);
  // Puts the event at the end of the FIFO without delivering it: true when
  // no drainer runs, and the caller must then call deliver() (soon, on any
  // thread). Lets a broadcast queue every client's event first, in order,
  // and leave the deliveries to other threads.
  [[nodiscard]] bool enqueue(subscriptions::Message message);
  void deliver() { runDrainer(); }

  // Ends the stream and unregisters the client; once.
  void finish(std::string_view reason);
  // The client's auth ends at `at` (its token's expiry): then the auth is
  // dropped and the stream ends. A later call replaces the time (a newer
  // token of the same record).
  void expireAuthAt(Clock::time_point at);
  [[nodiscard]] bool finished() const { return finished_.load(); }

  // The timers: finishes the connection when one ran out, else the next
  // time to look again.
  [[nodiscard]] std::optional<Clock::time_point> checkTimers(Clock::time_point now);

  [[nodiscard]] const std::shared_ptr<subscriptions::Client>& client() const { return client_; }
  [[nodiscard]] const std::string& id() const { return id_; }

 private:
  // Takes every message waiting on the client's channel into the FIFO.
  void pump();
  void touch();
  // The drainer: inline or on the pool (see above).
  void runDrainer();
  // Delivers the FIFO's events until it is empty, the stream is full or
  // the connection ended. Called only by the one drainer.
  void drain();
  // Fires the send hook for one event; its final step queues the bytes or,
  // when the queue is full, parks them in parked_.
  [[nodiscard]] Status send(subscriptions::Message message, core::RequestEvent* req);
  // Queues the parked bytes; false when the drainer must leave (parked
  // again, or the connection ended).
  [[nodiscard]] bool writeParked();
  // The stream's queue was written out: a parked drainer goes on.
  void roomAgain();

  const core::AppPtr app_;
  const std::shared_ptr<subscriptions::Client> client_;
  const std::string id_;
  const std::shared_ptr<StreamWriter> writer_;
  const Limits limits_;
  const Clock::time_point maxDeadline_;
  std::atomic<Clock::rep> lastDelivery_;
  // When the client's auth expires; the maximum when it has none.
  std::atomic<Clock::rep> authDeadline_{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<bool> finished_{false};

  std::mutex fifoMu_;
  std::deque<subscriptions::Message> fifo_;  // guarded by fifoMu_
  size_t fifoBytes_ = 0;                     // guarded by fifoMu_
  // A drainer runs, is scheduled, or waits for room; the connect step
  // holds this role from the start, so no event goes before its own.
  bool draining_ = true;                     // guarded by fifoMu_
  bool waitingForRoom_ = false;              // guarded by fifoMu_
  Clock::time_point waitingSince_;           // guarded by fifoMu_
  // The bytes of an event whose hook ran and that the full queue did not
  // take yet; only the drainer touches them.
  std::string parked_;

  std::mutex stopMu_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> stop_;  // guarded by stopMu_
};

// The open connections of one app by client id. The registry owns them
// until they finish.
// The realtime streams one client network (an IPv4 address, an IPv6 /64)
// may hold open at once, and the characters of all their subscriptions
// together; past them it is answered 429.
inline constexpr size_t kMaxRealtimeStreamsPerNetwork = 64;
inline constexpr size_t kMaxSubscriptionBytesPerNetwork = 4 << 20;
// Where a client keeps the network it is counted under and the
// characters of its subscriptions.
inline constexpr std::string_view kRealtimeClientNetworkKey = "@qsInternalRealtimeNetwork";
inline constexpr std::string_view kRealtimeSubscriptionBytesKey = "@qsInternalRealtimeSubscriptionBytes";

class ConnectionRegistry {
 public:
  void add(const std::shared_ptr<Connection>& connection);
  // Also gives back what the connection's client network held for it.
  void remove(const Connection& connection);
  // A stream of `network` about to open: false past its bound. Each true
  // is matched by the removal of the connection, or by leaveNetwork.
  [[nodiscard]] bool enterNetwork(const std::string& network);
  void leaveNetwork(const std::string& network, size_t subscriptionBytes);
  // A client of `network` changes its subscriptions from `before` to
  // `after` characters: false (nothing changed) past the network's bound.
  [[nodiscard]] bool swapSubscriptionBytes(const std::string& network, size_t before, size_t after);
  // The live connection serving exactly this client, or null.
  [[nodiscard]] std::shared_ptr<Connection> find(const subscriptions::Client& client) const;
  [[nodiscard]] size_t size() const;

 private:
  // Read by every hand-over of a broadcast, from several tasks at once.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Connection>> byId_;  // guarded by mu_
  struct Held {
    size_t streams = 0;
    size_t subscriptionBytes = 0;
  };
  std::mutex networksMu_;
  std::unordered_map<std::string, Held> networks_;  // guarded by networksMu_
};

// The registry of the app (shared by its transaction-bound copies).
[[nodiscard]] std::shared_ptr<ConnectionRegistry> connectionRegistry(core::App& app);

// Ends the client whose auth ends (its record's token key changed, the
// record or its collection is gone, its token expired): its stream ends
// and it leaves the broker before its auth is dropped, so nobody can take
// its subscriptions over as a guest or as another record. The client
// opens a new stream and subscribes again as whoever it then is.
void endClientAuth(core::App& app, subscriptions::Client& client, std::string_view reason);
// Ends the client's stream (logging `reason`) and takes it out of the
// broker, so that it opens a new stream and subscribes again.
void endClientStream(core::App& app, subscriptions::Client& client, std::string_view reason);
// The reason logged when a client's stream ends with its auth.
inline constexpr std::string_view kAuthDroppedReason = "Realtime connection closed (auth dropped)";

// The auth a request was given is no longer its record's: the record was
// deleted or its token key changed after the request's token was checked.
inline constexpr Sentinel ErrClientAuthEnded{"the auth record changed or was deleted after the token was checked"};

// Stores the request's auth record as the client's; when it came from an
// auth token, the client's auth ends when that token expires (see
// endClientAuth). Fails with ErrClientAuthEnded, having ended the
// client's auth, when the stored record is no longer the one in the
// database: then its token would no longer pass.
[[nodiscard]] Status holdClientAuth(core::RequestEvent& e, subscriptions::Client& client);

// Wakes connections when their idle, maximum or write time may be up; one
// thread for the whole process, started on first use. A connection has at
// most one pending wake-up (the earliest asked for), dropped when it ends.
void scheduleTimerCheck(const std::shared_ptr<Connection>& connection, Connection::Clock::time_point at);
void cancelTimerCheck(const Connection& connection);
// The connections waiting for a wake-up (for tests).
[[nodiscard]] size_t pendingTimerChecks();

}  // namespace qs::apis::realtime_detail
