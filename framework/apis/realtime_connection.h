#pragma once

// One open realtime stream and the app-wide registry of them, shared by
// the realtime files.
//
// The broker's clients keep their rendezvous contract: Client::Send
// returns once the stream took the message. The stream takes it at once
// when its queue has room; the sender waits only while the queue is full,
// and a queue that stays full for the write timeout drops the client, so
// the wait is bounded and a message is never lost for a live client.
// Messages sent through the client's channel are taken by the channel's
// waker on the sender's own thread; broadcasts skip the channel and queue
// directly when there is room, handing the bounded wait to a background
// task only when there is not.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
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

  Connection(core::AppPtr app, std::shared_ptr<subscriptions::Client> client, std::shared_ptr<StreamWriter> writer,
             std::chrono::milliseconds idleTimeout, std::chrono::milliseconds maxTimeout);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Registers the client, hooks the channel, the stream's end and the
  // shutdown token, and starts the timers. Call once, after the connect
  // message went out.
  void start(std::stop_token done);

  // Fires OnRealtimeMessageSend for the message (with `req` as the request
  // event, null after the connect request returned) and queues the event,
  // waiting while the queue is full. False when it was not delivered; the
  // connection is then finished.
  bool deliver(subscriptions::Message message, core::RequestEvent* req = nullptr,
               std::string_view failureLog = "Realtime connection closed (failed to deliver message)");
  // A broadcast's hand-over: queues at once when there is room, else
  // hands the bounded wait to a background task. Never blocks.
  void offer(subscriptions::Message message);

  // Ends the stream and unregisters the client; once.
  void finish(std::string_view reason);
  [[nodiscard]] bool finished() const { return finished_.load(); }

  // The timers: finishes the connection when one ran out, else the next
  // time to look again.
  [[nodiscard]] std::optional<Clock::time_point> checkTimers(Clock::time_point now);

  [[nodiscard]] const std::shared_ptr<subscriptions::Client>& client() const { return client_; }
  [[nodiscard]] const std::string& id() const { return id_; }

 private:
  // Takes every message waiting on the client's channel and delivers it.
  void pump();
  void touch();

  const core::AppPtr app_;
  const std::shared_ptr<subscriptions::Client> client_;
  const std::string id_;
  const std::shared_ptr<StreamWriter> writer_;
  const std::chrono::milliseconds idleTimeout_;
  const Clock::time_point maxDeadline_;
  std::atomic<Clock::rep> lastDelivery_;
  std::atomic<bool> finished_{false};
  std::atomic<int> pendingOffers_{0};
  std::mutex stopMu_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> stop_;  // guarded by stopMu_
};

// The open connections of one app by client id. The registry owns them
// until they finish.
class ConnectionRegistry {
 public:
  void add(const std::shared_ptr<Connection>& connection);
  void remove(const Connection& connection);
  // The live connection serving exactly this client, or null.
  [[nodiscard]] std::shared_ptr<Connection> find(const subscriptions::Client& client) const;
  [[nodiscard]] size_t size() const;

 private:
  // Read by every hand-over of a broadcast, from several tasks at once.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Connection>> byId_;  // guarded by mu_
};

// The registry of the app (shared by its transaction-bound copies).
[[nodiscard]] std::shared_ptr<ConnectionRegistry> connectionRegistry(core::App& app);

// Wakes connections when their idle or maximum time may be up; one
// thread for the whole process, started on first use.
void scheduleTimerCheck(const std::shared_ptr<Connection>& connection, Connection::Clock::time_point at);

}  // namespace qs::apis::realtime_detail
