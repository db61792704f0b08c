#pragma once

// The waiting room of a resource that many clients share (the handler
// workers, the password hashes): when items wait, the next one taken is
// the server's own work first, then the item of the waiting client with
// the fewest items in progress (taken and not finished, paused or not),
// and among those the one that used least lately, so that one client's
// flood never makes another client's item wait behind it. The items in
// progress come first because each holds one of the owner's threads
// (or slots) meanwhile: when they are all taken, a client with many in
// progress already has more of them than one with few, however little
// CPU its items use while they wait elsewhere.
//
// What a client used is what its items really took, as the owner measures
// and reports it when an item ends (time on a CPU, or wall time where an
// item waits on the disk), halving every half-life: a client's recent use
// is told relative to the others' rather than against fixed thresholds, so
// a victim whose own requests slow down under load still counts as the
// lighter client. A client none of whose items has ended yet has shown
// nothing of what it uses: it stands in the turns as one that used
// `newClientUse`, after the clients known to use less and before those
// known to use more, so that a flood of new clients (each item of which
// may be costly) does not go before every client the queue knows to use
// little. Among clients that stand equally, the one whose item came first
// goes first.
//
// While a client's items wait elsewhere (paused, see pause), the time they
// have waited so far counts in its turn too, though it is not charged: an
// item that waits holds one of the owner's threads meanwhile, and a client
// whose many items wait (each a request stuck behind others' work) does not
// go before one that used the CPU a little more and waits for nothing.
//
// Two bounds keep one client from holding the resource while others
// wait:
// - a client runs at most `maxRunningPerClient` items at once while another
//   client has items, or had one end within `linger`; its further items
//   wait even when the resource is free, so that the rest of the resource
//   is kept for the others' next items (an item that waits on the disk
//   does not count meanwhile, see pause). A client alone takes what nobody
//   else uses;
// - a client may have at most `maxQueuedPerClient` items waiting while
//   other clients' items wait or run and it used more than twice what
//   they used on average: a further one is refused, and the owner answers
//   that the server is busy. A client alone is never refused, nor is a
//   client within that bound or within its share of the use.
//
// Not locked: the owner holds its own lock around every call.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qs::routine {

struct FairQueueOptions {
  std::chrono::nanoseconds halfLife = std::chrono::seconds(1);
  size_t maxQueuedPerClient = 0;   // 0: no bound
  size_t maxRunningPerClient = 0;  // 0: no bound
  std::chrono::nanoseconds linger = std::chrono::seconds(1);
  // Where a client with no item ended yet stands (see the top).
  std::chrono::nanoseconds newClientUse{0};
};

template <class T>
class FairQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // One client's state; a handle the owner keeps while an item it took
  // runs (null for the server's own work). Stays valid until that item is
  // finished.
  class Client {
   public:
    [[nodiscard]] const std::string& key() const { return key_; }

   private:
    friend class FairQueue;
    std::string key_;
    std::deque<std::pair<uint64_t, T>> queued_;  // arrival order, oldest first
    size_t running_ = 0;                          // items taken, not finished and not paused
    size_t paused_ = 0;                           // items taken and paused
    double pausedSinceSum_ = 0;                   // their pauses' starts, in nanoseconds of the clock
    double scaledUse_ = 0;                        // use in nanoseconds, scaled to the queue's epoch
    bool known_ = false;                          // one of its items ended, or it was charged
    size_t activeAt_ = kNotActive;                // where in active_, while items wait
    static constexpr size_t kNotActive = static_cast<size_t>(-1);

    // Items taken and not finished, paused or not.
    [[nodiscard]] size_t inProgress() const { return running_ + paused_; }
  };

  struct Taken {
    T item;
    Client* client = nullptr;  // null: the server's own work
  };

  explicit FairQueue(FairQueueOptions options = {}, Clock::time_point now = Clock::now())
      : options_(options), epoch_(now) {}
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  // Whether an item of `client` would be queued now (always for the
  // server's own, an empty key).
  [[nodiscard]] bool admits(const std::string& client) const {
    if (client.empty() || options_.maxQueuedPerClient == 0) return true;
    auto it = clients_.find(client);
    if (it == clients_.end()) return true;
    const Client& c = it->second;
    if (c.queued_.size() < options_.maxQueuedPerClient) return true;
    // Alone, a client takes nothing from anyone; nor does one that used
    // no more than twice what the others with items used on average (its
    // items wait only because everyone's do).
    double othersUse = 0;
    size_t others = 0;
    for (const auto& [key, other] : clients_) {
      if (&other == &c || (other.queued_.empty() && other.running_ == 0 && other.paused_ == 0)) continue;
      othersUse += other.scaledUse_;
      ++others;
    }
    return others == 0 || c.scaledUse_ <= 2 * othersUse / static_cast<double>(others);
  }

  // Queues `item` for `client` (empty: the server's own work). Past the
  // bound (see admits) the item is left with the caller and false
  // returned, unless `force`.
  bool push(const std::string& client, T& item, bool force = false, Clock::time_point now = Clock::now()) {
    if (!force && !admits(client)) return false;
    const uint64_t seq = nextSeq_++;
    lastEvent_ = now;
    if (client.empty()) {
      own_.emplace_back(seq, std::move(item));
      return true;
    }
    Client& c = clientOf(client);
    if (!hasWork(c)) ++busyClients_;
    c.queued_.emplace_back(seq, std::move(item));
    ++clientQueued_;
    if (mayRun(c)) ++ready_;
    if (c.activeAt_ == Client::kNotActive) {
      c.activeAt_ = active_.size();
      active_.push_back(&c);
    }
    return true;
  }

  // Items that may be taken now: the server's own and those of clients
  // under their running bound.
  [[nodiscard]] size_t ready() const {
    const Client* alone = aloneClient();
    return own_.size() + ready_ + (alone != nullptr && !mayRun(*alone) ? alone->queued_.size() : 0);
  }
  // Every item waiting, taken or not.
  [[nodiscard]] size_t size() const { return own_.size() + clientQueued_; }
  [[nodiscard]] bool empty() const { return size() == 0; }

  // The next item (see the top), counted as running for its client until
  // finished. With `ignoreBounds` (a pool draining its queue before it
  // stops) a client's running bound does not hold it back. None when no
  // item may be taken.
  std::optional<Taken> pop(bool ignoreBounds = false, Clock::time_point now = Clock::now()) {
    if (!own_.empty()) {
      Taken taken{std::move(own_.front().second), nullptr};
      own_.pop_front();
      return taken;
    }
    // The order of the turns: fewest items in progress, then least use
    // (with the wait of paused items), then the oldest item.
    using Standing = std::tuple<size_t, double, uint64_t>;
    Client* best = nullptr;
    Standing bestStanding{};
    const double scale = scaleAt(now);
    const auto newClientNs = static_cast<double>(options_.newClientUse.count());
    for (Client* c : active_) {
      if (!ignoreBounds && !mayRun(*c)) continue;
      const double use = c->known_ ? c->scaledUse_ : std::max(c->scaledUse_, scale * newClientNs);
      const Standing standing{c->inProgress(), use + (c->paused_ > 0 ? scale * pausedNs(*c, now) : 0),
                              c->queued_.front().first};
      if (best == nullptr || standing < bestStanding) {
        best = c;
        bestStanding = standing;
      }
    }
    if (best == nullptr) best = aloneClient();
    if (best == nullptr) return std::nullopt;
    const bool wasReady = mayRun(*best);
    Taken taken{std::move(best->queued_.front().second), best};
    best->queued_.pop_front();
    --clientQueued_;
    if (wasReady) --ready_;
    if (best->queued_.empty()) deactivate(*best);
    ++best->running_;
    ++clientRunning_;
    // At its bound now: its other items wait for one to end.
    if (wasReady && !mayRun(*best)) ready_ -= best->queued_.size();
    return taken;
  }

  // An item taken for `client` stopped counting against its running
  // bound for a while (it waits on something other than this resource),
  // and counts again; the resume is told when that item paused.
  void pause(Client* client, Clock::time_point now = Clock::now()) {
    if (client == nullptr) return;
    const bool before = mayRun(*client);
    --client->running_;
    ++client->paused_;
    client->pausedSinceSum_ += sinceEpochNs(now);
    if (!before && mayRun(*client)) ready_ += client->queued_.size();
  }
  void resume(Client* client, Clock::time_point pausedAt = Clock::now()) {
    if (client == nullptr) return;
    const bool before = mayRun(*client);
    ++client->running_;
    --client->paused_;
    client->pausedSinceSum_ = client->paused_ == 0 ? 0 : client->pausedSinceSum_ - sinceEpochNs(pausedAt);
    if (before && !mayRun(*client)) ready_ -= client->queued_.size();
  }

  // An item taken for `client` ended, having cost `cost`; the handle is
  // not to be used after.
  void finished(Client* client, std::chrono::nanoseconds cost, Clock::time_point now) {
    if (client == nullptr) return;
    const bool before = mayRun(*client);
    --client->running_;
    --clientRunning_;
    if (!before && mayRun(*client)) ready_ += client->queued_.size();
    if (!hasWork(*client)) --busyClients_;
    lastEvent_ = now;
    if (recent_[0].client != client) recent_[1] = recent_[0];
    recent_[0] = {client, now};
    charge(*client, cost, now);
    if (clients_.size() > sweepAt_) forgetIdle(now, kForgetBelow);
  }

  // Charges `cost` to `client` outside of any item (tests, and owners
  // that measure after the fact).
  void charge(const std::string& client, std::chrono::nanoseconds cost, Clock::time_point now) {
    if (!client.empty()) charge(clientOf(client), cost, now);
  }

  // What `client` used lately, in nanoseconds; its items waiting and
  // running.
  [[nodiscard]] double useOf(const std::string& client, Clock::time_point now) const {
    auto it = clients_.find(client);
    return it == clients_.end() ? 0.0 : it->second.scaledUse_ / scaleAt(now);
  }
  [[nodiscard]] size_t queuedOf(const std::string& client) const {
    auto it = clients_.find(client);
    return it == clients_.end() ? 0 : it->second.queued_.size();
  }
  // Whether the next item may be the server's own or one of a client with
  // nothing in progress (pop takes such an item first).
  [[nodiscard]] bool readyWithNothingInProgress() const {
    if (!own_.empty()) return true;
    return std::any_of(active_.begin(), active_.end(),
                       [&](const Client* c) { return c->inProgress() == 0 && mayRun(*c); });
  }
  // Items of `client` taken and not finished, paused or not.
  [[nodiscard]] size_t inProgressOf(const std::string& client) const {
    auto it = clients_.find(client);
    return it == clients_.end() ? 0 : it->second.inProgress();
  }
  [[nodiscard]] size_t runningOf(const std::string& client) const {
    auto it = clients_.find(client);
    return it == clients_.end() ? 0 : it->second.running_;
  }
  // Clients remembered (those with items, and those whose use has not
  // yet decayed to nothing).
  [[nodiscard]] size_t clientCount() const { return clients_.size(); }

 private:
  // Use under which an idle client is forgotten when the map grows.
  static constexpr double kForgetBelow = 1e6;  // 1 ms
  // The scale factor past which every use is brought back to a new epoch.
  static constexpr double kRescaleAt = 1e12;

  // On the clock's own scale (the queue's epoch moves).
  [[nodiscard]] static double sinceEpochNs(Clock::time_point t) {
    return std::chrono::duration<double, std::nano>(t.time_since_epoch()).count();
  }
  // How long the client's paused items have waited so far, together.
  [[nodiscard]] double pausedNs(const Client& c, Clock::time_point now) const {
    return std::max(0.0, static_cast<double>(c.paused_) * sinceEpochNs(now) - c.pausedSinceSum_);
  }

  [[nodiscard]] bool mayRun(const Client& c) const {
    return options_.maxRunningPerClient == 0 || c.running_ < options_.maxRunningPerClient;
  }
  [[nodiscard]] static bool hasWork(const Client& c) { return !c.queued_.empty() || c.running_ > 0 || c.paused_ > 0; }

  // The one client with items waiting, when nobody else has items nor
  // had one end within the linger (as of the last push or end); null
  // otherwise.
  [[nodiscard]] const Client* aloneClient() const {
    if (busyClients_ != 1 || active_.size() != 1) return nullptr;
    Client* c = active_.front();
    const Recent& other = recent_[0].client != c ? recent_[0] : recent_[1];
    if (other.client != nullptr && lastEvent_ - other.at < options_.linger) return nullptr;
    return c;
  }
  [[nodiscard]] Client* aloneClient() { return const_cast<Client*>(std::as_const(*this).aloneClient()); }

  Client& clientOf(const std::string& key) {
    auto [it, inserted] = clients_.try_emplace(key);
    if (inserted) it->second.key_ = key;
    return it->second;
  }

  void deactivate(Client& c) {
    Client* last = active_.back();
    active_[c.activeAt_] = last;
    last->activeAt_ = c.activeAt_;
    active_.pop_back();
    c.activeAt_ = Client::kNotActive;
  }

  // Every client's use decays at the same rate, so their order never
  // changes by decay alone: uses are kept scaled to an epoch, and a cost
  // charged later counts that much more.
  [[nodiscard]] double scaleAt(Clock::time_point now) const {
    const double halfLives = std::chrono::duration<double>(now - epoch_) / options_.halfLife;
    return std::exp2(std::max(0.0, halfLives));
  }

  void charge(Client& c, std::chrono::nanoseconds cost, Clock::time_point now) {
    double scale = scaleAt(now);
    const bool rescale = scale > kRescaleAt;
    if (rescale) {
      for (auto& [key, other] : clients_) other.scaledUse_ /= scale;
      epoch_ = now;
      scale = 1;
    }
    c.scaledUse_ += static_cast<double>(std::max<int64_t>(0, cost.count())) * scale;
    c.known_ = true;
    // After the charge: `c` may be one of those forgotten.
    if (rescale) forgetIdle(now, 1);
  }

  void forgetIdle(Clock::time_point now, double below) {
    const double scale = scaleAt(now);
    for (auto it = clients_.begin(); it != clients_.end();) {
      const Client& c = it->second;
      if (c.queued_.empty() && c.running_ == 0 && c.paused_ == 0 && c.scaledUse_ / scale < below) {
        for (Recent& r : recent_) {
          if (r.client == &c) r = {};
        }
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    sweepAt_ = std::max<size_t>(kFirstSweep, 2 * clients_.size());
  }

  static constexpr size_t kFirstSweep = 1024;

  const FairQueueOptions options_;
  Clock::time_point epoch_;
  uint64_t nextSeq_ = 0;
  std::deque<std::pair<uint64_t, T>> own_;            // the server's own items
  std::unordered_map<std::string, Client> clients_;  // nodes stay put: handles and active_ point into it
  std::vector<Client*> active_;                       // clients with items waiting
  size_t clientQueued_ = 0;                           // items of clients waiting
  size_t clientRunning_ = 0;                          // items of clients taken and not finished
  size_t ready_ = 0;                                  // of clientQueued_, those of clients under their bound
  size_t sweepAt_ = kFirstSweep;
  // The two clients whose items ended last (distinct), for aloneClient.
  struct Recent {
    const Client* client = nullptr;
    Clock::time_point at{};
  };
  Recent recent_[2];
  size_t busyClients_ = 0;       // clients with items waiting, running or paused
  Clock::time_point lastEvent_;  // of the last push or end
};

}  // namespace qs::routine
