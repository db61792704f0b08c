#include "framework/apis/realtime_connection.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/apis/auth_token.h"
#include "framework/apis/realtime.h"
#include "framework/apis/token_key_check.h"
#include "framework/core/app_store_object.h"
#include "framework/core/request_events.h"
#include "framework/tools/routine/routine.h"
#include "framework/tools/security/jwt.h"
#include "framework/tools/subscriptions/broker.h"

namespace qs::apis::realtime_detail {

constexpr std::string_view kConnectionRegistryStoreKey = "__qsRealtimeConnections__";

// The connection whose stop callback this thread is running, if any.
thread_local const Connection* runningStopCallbackOf = nullptr;

Connection::Connection(core::AppPtr app, std::shared_ptr<subscriptions::Client> client,
                       std::shared_ptr<StreamWriter> writer, Limits limits)
    : app_(std::move(app)),
      client_(std::move(client)),
      id_(client_->Id()),
      writer_(std::move(writer)),
      limits_(limits),
      maxDeadline_(Clock::now() + limits.maxTimeout),
      lastDelivery_(Clock::now().time_since_epoch().count()) {}

void Connection::touch() { lastDelivery_.store(Clock::now().time_since_epoch().count()); }

void Connection::start(std::stop_token done) {
  auto self = shared_from_this();
  std::weak_ptr<Connection> weak = self;
  connectionRegistry(*app_)->add(self);
  app_->SubscriptionsBroker().Register(client_);
  app_->Logger().Debug("Realtime connection established", {{"clientId", Any(id_)}});

  writer_->onEnd([weak] {
    if (auto c = weak.lock()) c->finish("Realtime connection closed (cancelled request)");
  });
  writer_->onRoom([weak] {
    if (auto c = weak.lock()) c->roomAgain();
  });
  client_->Channel().SetWaker([weak] {
    if (auto c = weak.lock()) c->pump();
  });
  // Built without holding stopMu_: when the request is already done (the
  // client left at once, or shutdown began) the callback runs right here
  // and finish() takes stopMu_ itself.
  auto stop = std::make_unique<std::stop_callback<std::function<void()>>>(std::move(done), [weak] {
    auto c = weak.lock();
    if (!c) return;
    runningStopCallbackOf = c.get();
    c->finish("Realtime connection closed (cancelled request)");
    runningStopCallbackOf = nullptr;
  });
  {
    std::lock_guard lock(stopMu_);
    if (!finished_.load()) stop_ = std::move(stop);
  }
  // A callback left over here already ran (or runs on another thread, and
  // its destruction waits for it, with no lock held).
  stop.reset();
  if (finished_.load()) return;
  const auto idleAt = Clock::now() + limits_.idleTimeout;
  scheduleTimerCheck(self, std::min(idleAt, maxDeadline_));
}

void Connection::pump() {
  for (;;) {
    subscriptions::Received got = client_->Channel().TryReceive();
    if (got.status == subscriptions::ReceiveStatus::kClosed) {
      finish("Realtime connection closed (closed channel)");
      return;
    }
    if (!got.hasMessage()) return;
    offer(std::move(got.message));
  }
}

Status Connection::send(subscriptions::Message message, core::RequestEvent* req) {
  core::RealtimeMessageEvent event;
  event.Req = req;
  event.Client = client_;
  event.Message = std::make_shared<subscriptions::Message>(std::move(message));
  return app_->OnRealtimeMessageSend().Trigger(event, [this](core::RealtimeMessageEvent& ev) -> Status {
    if (!ev.Message) return fail("missing realtime message");
    std::string bytes = ev.Message->EncodeSSE(id_);
    switch (writer_->tryWrite(bytes)) {
      case StreamWriter::WriteResult::kQueued:
        touch();
        return ok();
      case StreamWriter::WriteResult::kFull:
        parked_ = std::move(bytes);
        return ok();
      case StreamWriter::WriteResult::kEnded:
        break;
    }
    return fail("the stream has ended");
  });
}

bool Connection::connect(subscriptions::Message message, core::RequestEvent& req) {
  Status st = finished_.load() ? fail("the stream has ended") : send(std::move(message), &req);
  if (!st) {
    app_->Logger().Debug("Realtime connection closed (failed to deliver QS_CONNECT)",
                         {{"clientId", Any(id_)}, {"error", st.error()}});
    finish("");
    return false;
  }
  runDrainer();
  return true;
}

void Connection::offer(subscriptions::Message message) {
  if (enqueue(std::move(message))) runDrainer();
}

bool Connection::enqueue(subscriptions::Message message) {
  const size_t size = message.Name.size() + message.Data.size();
  bool overflow = false;
  bool startDrainer = false;
  {
    std::lock_guard lock(fifoMu_);
    if (finished_.load()) return false;
    if (!fifo_.empty() && fifoBytes_ + size > limits_.maxPendingBytes) {
      overflow = true;
    } else {
      fifo_.push_back(std::move(message));
      fifoBytes_ += size;
      startDrainer = !draining_;
      draining_ = true;
    }
  }
  if (overflow) finish("Realtime connection closed (too many undelivered messages)");
  return startDrainer;
}

void Connection::runDrainer() {
  if (app_->OnRealtimeMessageSend().Length() == 0) {
    drain();
    return;
  }
  routine::FireAndForget([self = shared_from_this()] { self->drain(); });
}

bool Connection::writeParked() {
  switch (writer_->tryWrite(parked_)) {
    case StreamWriter::WriteResult::kQueued:
      parked_.clear();
      touch();
      return true;
    case StreamWriter::WriteResult::kEnded:
      finish("Realtime connection closed (cancelled request)");
      return false;
    case StreamWriter::WriteResult::kFull:
      break;
  }
  bool scheduleCheck = false;
  {
    // Tried again under the lock that roomAgain takes: a drain between the
    // first try and the parking would otherwise be missed.
    std::lock_guard lock(fifoMu_);
    const auto result = writer_->tryWrite(parked_);
    if (result == StreamWriter::WriteResult::kQueued) {
      parked_.clear();
    } else if (result == StreamWriter::WriteResult::kFull) {
      waitingForRoom_ = true;
      waitingSince_ = Clock::now();
      scheduleCheck = true;
    }
  }
  if (scheduleCheck) {
    scheduleTimerCheck(shared_from_this(), Clock::now() + limits_.writeTimeout);
    return false;
  }
  if (!parked_.empty()) {
    finish("Realtime connection closed (cancelled request)");
    return false;
  }
  touch();
  return true;
}

void Connection::roomAgain() {
  {
    std::lock_guard lock(fifoMu_);
    if (!waitingForRoom_ || finished_.load()) return;
    waitingForRoom_ = false;
  }
  // Called on a server thread: the drainer goes on elsewhere.
  routine::FireAndForget([self = shared_from_this()] { self->drain(); });
}

void Connection::drain() {
  for (;;) {
    if (!parked_.empty() && !writeParked()) return;
    subscriptions::Message next;
    {
      std::lock_guard lock(fifoMu_);
      if (fifo_.empty() || finished_.load()) {
        draining_ = false;
        return;
      }
      next = std::move(fifo_.front());
      fifo_.pop_front();
      fifoBytes_ -= next.Name.size() + next.Data.size();
    }
    if (Status st = send(std::move(next), nullptr); !st) {
      app_->Logger().Debug("Realtime connection closed (failed to deliver message)",
                           {{"clientId", Any(id_)}, {"error", st.error()}});
      finish("");
      return;
    }
  }
}

void Connection::finish(std::string_view reason) {
  if (finished_.exchange(true)) return;
  if (!reason.empty()) app_->Logger().Debug(reason, {{"clientId", Any(id_)}});
  client_->Channel().SetWaker(nullptr);
  writer_->onRoom(nullptr);
  writer_->close();
  cancelTimerCheck(*this);
  {
    std::lock_guard lock(fifoMu_);
    fifo_.clear();
    fifoBytes_ = 0;
    waitingForRoom_ = false;
  }
  // Only the client this stream registered goes: a handler may have put
  // another one under the same id since.
  auto& broker = app_->SubscriptionsBroker();
  if (auto found = broker.ClientById(id_); found && *found == client_) {
    broker.Unregister(id_);
  } else {
    client_->Discard();
  }
  auto keep = shared_from_this();
  connectionRegistry(*app_)->remove(*this);
  std::unique_ptr<std::stop_callback<std::function<void()>>> stop;
  {
    std::lock_guard lock(stopMu_);
    stop = std::move(stop_);
  }
  if (!stop) return;
  // The stop callback may be the caller: it is then dropped from another
  // task, never from inside itself. Dropped here otherwise (waiting, with
  // no lock held, for a run of it on another thread, which finds the
  // connection finished and returns).
  if (runningStopCallbackOf == this) {
    routine::FireAndForget([stop = std::shared_ptr<void>(std::move(stop)), keep] {});
  }
}

void Connection::expireAuthAt(Clock::time_point at) {
  authDeadline_.store(at.time_since_epoch().count());
  if (finished_.load()) return;
  scheduleTimerCheck(shared_from_this(), at);
}

std::optional<Connection::Clock::time_point> Connection::checkTimers(Clock::time_point now) {
  if (finished_.load()) return std::nullopt;
  const auto authAt = Clock::time_point(Clock::duration(authDeadline_.load()));
  if (now >= authAt) {
    finish("Realtime connection closed (auth expired)");
    client_->Unset(kRealtimeClientAuthKey);
    return std::nullopt;
  }
  const auto idleAt = Clock::time_point(Clock::duration(lastDelivery_.load())) + limits_.idleTimeout;
  std::optional<Clock::time_point> writeDeadline;
  {
    std::lock_guard lock(fifoMu_);
    if (waitingForRoom_) writeDeadline = waitingSince_ + limits_.writeTimeout;
  }
  if (writeDeadline && now >= *writeDeadline) {
    finish("Realtime connection closed (write timeout)");
    return std::nullopt;
  }
  if (now >= maxDeadline_ || now >= idleAt) {
    finish("Realtime connection closed (cancelled request)");
    return std::nullopt;
  }
  auto next = std::min({idleAt, maxDeadline_, authAt});
  if (writeDeadline) next = std::min(next, *writeDeadline);
  return next;
}

void ConnectionRegistry::add(const std::shared_ptr<Connection>& connection) {
  std::unique_lock lock(mu_);
  byId_.insert_or_assign(connection->id(), connection);
}

void ConnectionRegistry::remove(const Connection& connection) {
  {
    std::unique_lock lock(mu_);
    auto it = byId_.find(connection.id());
    if (it == byId_.end() || it->second.get() != &connection) return;
    byId_.erase(it);
  }
  const auto& client = connection.client();
  const Any network = client->Get(kRealtimeClientNetworkKey);
  if (!network.isString()) return;
  const Any bytes = client->Get(kRealtimeSubscriptionBytesKey);
  leaveNetwork(network.asString(), bytes.isInt() ? static_cast<size_t>(bytes.asInt()) : 0);
}

bool ConnectionRegistry::enterNetwork(const std::string& network) {
  std::lock_guard lock(networksMu_);
  Held& held = networks_[network];
  if (held.streams >= kMaxRealtimeStreamsPerNetwork) return false;
  ++held.streams;
  return true;
}

void ConnectionRegistry::leaveNetwork(const std::string& network, size_t subscriptionBytes) {
  std::lock_guard lock(networksMu_);
  auto it = networks_.find(network);
  if (it == networks_.end()) return;
  Held& held = it->second;
  if (held.streams > 0) --held.streams;
  held.subscriptionBytes -= std::min(held.subscriptionBytes, subscriptionBytes);
  if (held.streams == 0 && held.subscriptionBytes == 0) networks_.erase(it);
}

bool ConnectionRegistry::swapSubscriptionBytes(const std::string& network, size_t before, size_t after) {
  std::lock_guard lock(networksMu_);
  Held& held = networks_[network];
  const size_t others = held.subscriptionBytes - std::min(held.subscriptionBytes, before);
  if (after > before && others + after > kMaxSubscriptionBytesPerNetwork) return false;
  held.subscriptionBytes = others + after;
  return true;
}

std::shared_ptr<Connection> ConnectionRegistry::find(const subscriptions::Client& client) const {
  const std::string id = client.Id();
  std::shared_lock lock(mu_);
  auto it = byId_.find(id);
  if (it == byId_.end() || it->second->client().get() != &client) return nullptr;
  return it->second;
}

size_t ConnectionRegistry::size() const {
  std::shared_lock lock(mu_);
  return byId_.size();
}

void endClientAuth(core::App& app, subscriptions::Client& client, std::string_view reason) {
  endClientStream(app, client, reason);
  client.Unset(kRealtimeClientAuthKey);
}

void endClientStream(core::App& app, subscriptions::Client& client, std::string_view reason) {
  if (auto connection = connectionRegistry(app)->find(client)) {
    connection->finish(reason);
  } else {
    auto& broker = app.SubscriptionsBroker();
    if (auto found = broker.ClientById(client.Id()); found && found->get() == &client) {
      broker.Unregister(client.Id());
    } else {
      client.Discard();
    }
  }
}

namespace {

// When the request's auth token expires, when its auth came from one.
std::optional<std::chrono::system_clock::time_point> authTokenExpiry(const core::RequestEvent& e) {
  const std::string token = getAuthTokenFromRequest(e);
  if (token.empty() || !e.Auth) return std::nullopt;
  // The token was verified when it gave the request its auth.
  const auto claims = security::ParseUnverifiedJWT(token).claims;
  const auto id = claims.find("id");
  const auto exp = claims.find("exp");
  if (id == claims.end() || !id->second.isString() || id->second.asString() != e.Auth->Id || exp == claims.end() ||
      !exp->second.isDouble()) {
    return std::nullopt;
  }
  const std::chrono::duration<double> seconds(exp->second.asDouble());
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(seconds));
}

// Whether the auth record is still stored with the token key it was
// loaded with (a token of it then still passes).
Status confirmStoredAuth(core::App& app, const core::RecordPtr& auth) {
  if (!auth->Collection()) return fail(ErrClientAuthEnded);
  QS_ASSIGN_OR_RETURN(const bool holds, tokenKeyStillStored(app, *auth));
  if (!holds) return fail(ErrClientAuthEnded);
  return ok();
}

}  // namespace

Status holdClientAuth(core::RequestEvent& e, subscriptions::Client& client) {
  if (!e.Auth) return ok();
  client.Set(kRealtimeClientAuthKey, core::recordToAny(e.Auth));
  // The request's auth was loaded when its token was checked, which may be
  // long before its body named this client: a password change in between
  // ended the clients that held the record then, not this one. Read back
  // after the set, a change is either seen here or finds this client
  // holding the record and ends it.
  if (auto st = confirmStoredAuth(*e.App, e.Auth); !st) {
    endClientAuth(*e.App, client, kAuthDroppedReason);
    return st;
  }
  const auto expiry = authTokenExpiry(e);
  if (!expiry) return ok();
  auto connection = connectionRegistry(*e.App)->find(client);
  if (!connection) return ok();
  // The token's expiry is wall-clock time; the timers run on the steady
  // clock. A stream ends long before a far expiry (its maximum life).
  constexpr auto kFarAhead = std::chrono::hours(24 * 365);
  const auto left = std::min<std::chrono::system_clock::duration>(*expiry - std::chrono::system_clock::now(), kFarAhead);
  connection->expireAuthAt(Connection::Clock::now() + std::chrono::duration_cast<Connection::Clock::duration>(left));
  return ok();
}

std::shared_ptr<ConnectionRegistry> connectionRegistry(core::App& app) {
  auto registry = core::AppStoreObject<ConnectionRegistry>(app, kConnectionRegistryStoreKey,
                                                           [] { return std::make_shared<ConnectionRegistry>(); });
  if (registry) return registry;
  // Someone stored another value under the key: a private registry keeps
  // the connection working.
  static auto fallback = std::make_shared<ConnectionRegistry>();
  return fallback;
}

// The process's timer thread: each connection's next wake-up, in time
// order, and by connection so that an ended connection leaves nothing
// behind.
class TimerThread {
 public:
  using Clock = Connection::Clock;

  static TimerThread& instance() {
    static TimerThread timers;
    return timers;
  }

  void schedule(const std::shared_ptr<Connection>& connection, Clock::time_point at) {
    std::lock_guard lock(mu_);
    // finish() marks the connection before it cancels here: a wake-up
    // asked for by a connection that is ending is never kept.
    if (connection->finished()) return;
    const Connection* key = connection.get();
    if (auto it = byConnection_.find(key); it != byConnection_.end()) {
      // An entry of an ended connection at the same address is replaced.
      if (it->second->first <= at && it->second->second.lock() == connection) return;
      byTime_.erase(it->second);
      byConnection_.erase(it);
    }
    byConnection_.emplace(key, byTime_.emplace(at, connection));
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    cv_.notify_one();
  }

  void cancel(const Connection& connection) {
    std::lock_guard lock(mu_);
    if (auto it = byConnection_.find(&connection); it != byConnection_.end()) {
      byTime_.erase(it->second);
      byConnection_.erase(it);
    }
  }

  size_t size() {
    std::lock_guard lock(mu_);
    return byConnection_.size();
  }

 private:
  using ByTime = std::multimap<Clock::time_point, std::weak_ptr<Connection>>;

  TimerThread() = default;
  ~TimerThread() {
    if (thread_.joinable()) {
      thread_.request_stop();
      {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      }
      thread_.join();
    }
  }

  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (byTime_.empty()) {
        cv_.wait(lock, stop, [&] { return !byTime_.empty(); });
        continue;
      }
      const auto next = byTime_.begin()->first;
      if (Clock::now() < next) {
        cv_.wait_until(lock, stop, next, [&] { return !byTime_.empty() && byTime_.begin()->first < next; });
        continue;
      }
      std::vector<std::shared_ptr<Connection>> due;
      const auto now = Clock::now();
      while (!byTime_.empty() && byTime_.begin()->first <= now) {
        auto it = byTime_.begin();
        if (auto c = it->second.lock()) {
          byConnection_.erase(c.get());
          due.push_back(std::move(c));
        } else {
          std::erase_if(byConnection_, [&](const auto& entry) { return entry.second == it; });
        }
        byTime_.erase(it);
      }
      lock.unlock();
      for (auto& c : due) {
        if (auto at = c->checkTimers(now)) schedule(c, *at);
      }
      due.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  ByTime byTime_;                                                         // guarded by mu_
  std::unordered_map<const Connection*, ByTime::iterator> byConnection_;  // guarded by mu_
  std::jthread thread_;
};

void scheduleTimerCheck(const std::shared_ptr<Connection>& connection, Connection::Clock::time_point at) {
  TimerThread::instance().schedule(connection, at);
}

void cancelTimerCheck(const Connection& connection) { TimerThread::instance().cancel(connection); }

size_t pendingTimerChecks() { return TimerThread::instance().size(); }

}  // namespace qs::apis::realtime_detail
