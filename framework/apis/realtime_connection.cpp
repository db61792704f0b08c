#include "framework/apis/realtime_connection.h"

#include <condition_variable>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "framework/core/request_events.h"
#include "framework/tools/routine/routine.h"
#include "framework/tools/subscriptions/broker.h"

namespace qs::apis::realtime_detail {

constexpr std::string_view kConnectionRegistryStoreKey = "__qsRealtimeConnections__";

Connection::Connection(core::AppPtr app, std::shared_ptr<subscriptions::Client> client,
                       std::shared_ptr<StreamWriter> writer, std::chrono::milliseconds idleTimeout,
                       std::chrono::milliseconds maxTimeout)
    : app_(std::move(app)),
      client_(std::move(client)),
      id_(client_->Id()),
      writer_(std::move(writer)),
      idleTimeout_(idleTimeout),
      maxDeadline_(Clock::now() + maxTimeout),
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
  client_->Channel().SetWaker([weak] {
    if (auto c = weak.lock()) c->pump();
  });
  {
    std::lock_guard lock(stopMu_);
    if (!finished_.load()) {
      stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(std::move(done), [weak] {
        if (auto c = weak.lock()) c->finish("Realtime connection closed (cancelled request)");
      });
    }
  }
  const auto idleAt = Clock::now() + idleTimeout_;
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
    if (!deliver(std::move(got.message))) return;
  }
}

bool Connection::deliver(subscriptions::Message message, core::RequestEvent* req, std::string_view failureLog) {
  if (finished_.load()) return false;
  core::RealtimeMessageEvent event;
  event.Req = req;
  event.Client = client_;
  event.Message = std::make_shared<subscriptions::Message>(std::move(message));
  bool timedOut = false;
  Status st = app_->OnRealtimeMessageSend().Trigger(event, [this, &timedOut](core::RealtimeMessageEvent& ev) -> Status {
    if (!ev.Message) return fail("missing realtime message");
    switch (writer_->write(ev.Message->EncodeSSE(id_))) {
      case StreamWriter::WriteResult::kQueued:
        return ok();
      case StreamWriter::WriteResult::kTimedOut:
        timedOut = true;
        return fail("the client did not read its stream within the write timeout");
      default:
        return fail("the stream has ended");
    }
  });
  if (!st) {
    app_->Logger().Debug(failureLog, {{"clientId", Any(id_)}, {"error", st.error()}});
    finish(timedOut ? "Realtime connection closed (write timeout)" : "");
    return false;
  }
  touch();
  return true;
}

void Connection::offer(subscriptions::Message message) {
  if (finished_.load()) return;
  // Fast path: nobody is waiting for room on this stream, and hook
  // handlers see every message, so fire the hook here and queue without
  // waiting when there is room.
  if (pendingOffers_.load() == 0 && app_->OnRealtimeMessageSend().Length() == 0) {
    std::string bytes = message.EncodeSSE(id_);
    auto result = writer_->tryWrite(bytes);
    if (result == StreamWriter::WriteResult::kQueued) {
      touch();
      return;
    }
    if (result == StreamWriter::WriteResult::kEnded) return;
  }
  ++pendingOffers_;
  auto self = shared_from_this();
  routine::FireAndForget([self, message = std::move(message)]() mutable {
    (void)self->deliver(std::move(message));
    --self->pendingOffers_;
  });
}

void Connection::finish(std::string_view reason) {
  if (finished_.exchange(true)) return;
  if (!reason.empty()) app_->Logger().Debug(reason, {{"clientId", Any(id_)}});
  client_->Channel().SetWaker(nullptr);
  writer_->close();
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
  // The stop callback may be the caller: drop it from another task, never
  // from inside itself.
  std::unique_ptr<std::stop_callback<std::function<void()>>> stop;
  {
    std::lock_guard lock(stopMu_);
    stop = std::move(stop_);
  }
  if (stop) routine::FireAndForget([stop = std::shared_ptr<void>(std::move(stop)), keep] {});
}

std::optional<Connection::Clock::time_point> Connection::checkTimers(Clock::time_point now) {
  if (finished_.load()) return std::nullopt;
  const auto idleAt = Clock::time_point(Clock::duration(lastDelivery_.load())) + idleTimeout_;
  if (now >= maxDeadline_ || now >= idleAt) {
    finish("Realtime connection closed (cancelled request)");
    return std::nullopt;
  }
  return std::min(idleAt, maxDeadline_);
}

void ConnectionRegistry::add(const std::shared_ptr<Connection>& connection) {
  std::unique_lock lock(mu_);
  byId_.insert_or_assign(connection->id(), connection);
}

void ConnectionRegistry::remove(const Connection& connection) {
  std::unique_lock lock(mu_);
  auto it = byId_.find(connection.id());
  if (it != byId_.end() && it->second.get() == &connection) byId_.erase(it);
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

// The registry as an app-store value.
class ConnectionRegistryHandle final : public AnyObject {
 public:
  explicit ConnectionRegistryHandle(std::shared_ptr<ConnectionRegistry> r) : registry(std::move(r)) {}
  [[nodiscard]] std::string_view typeName() const override { return "realtimeConnections"; }
  [[nodiscard]] Any toAny() const override { return Any(); }
  [[nodiscard]] std::string toString() const override { return std::string(kConnectionRegistryStoreKey); }

  const std::shared_ptr<ConnectionRegistry> registry;
};

std::shared_ptr<ConnectionRegistry> connectionRegistry(core::App& app) {
  const Any value = app.Store().GetOrSet(kConnectionRegistryStoreKey, [] {
    return Any(Any::Object(std::make_shared<const ConnectionRegistryHandle>(std::make_shared<ConnectionRegistry>())));
  });
  const auto* handle = value.ifObject<ConnectionRegistryHandle>();
  if (handle) return handle->registry;
  // Someone stored another value under the key: a private registry keeps
  // the connection working.
  static auto fallback = std::make_shared<ConnectionRegistry>();
  return fallback;
}

// The process's timer thread: a heap of (time, connection) entries; a
// connection that was busy since is simply put back for its new time.
class TimerThread {
 public:
  using Clock = Connection::Clock;

  static TimerThread& instance() {
    static TimerThread timers;
    return timers;
  }

  void schedule(const std::shared_ptr<Connection>& connection, Clock::time_point at) {
    std::lock_guard lock(mu_);
    heap_.push(Entry{at, connection});
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point at;
    std::weak_ptr<Connection> connection;
    bool operator>(const Entry& other) const { return at > other.at; }
  };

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
      if (heap_.empty()) {
        cv_.wait(lock, stop, [&] { return !heap_.empty(); });
        continue;
      }
      const auto next = heap_.top().at;
      if (Clock::now() < next) {
        cv_.wait_until(lock, stop, next, [&] { return !heap_.empty() && heap_.top().at < next; });
        continue;
      }
      std::vector<std::shared_ptr<Connection>> due;
      const auto now = Clock::now();
      while (!heap_.empty() && heap_.top().at <= now) {
        if (auto c = heap_.top().connection.lock()) due.push_back(std::move(c));
        heap_.pop();
      }
      lock.unlock();
      std::vector<std::pair<Clock::time_point, std::shared_ptr<Connection>>> again;
      for (auto& c : due) {
        if (auto at = c->checkTimers(now)) again.emplace_back(*at, std::move(c));
      }
      due.clear();
      lock.lock();
      for (auto& [at, c] : again) heap_.push(Entry{at, c});
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;  // guarded by mu_
  std::jthread thread_;
};

void scheduleTimerCheck(const std::shared_ptr<Connection>& connection, Connection::Clock::time_point at) {
  TimerThread::instance().schedule(connection, at);
}

}  // namespace qs::apis::realtime_detail
