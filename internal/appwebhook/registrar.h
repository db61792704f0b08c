#pragma once

// The one webhook object of an app process: the configuration lock that
// keeps requests from seeing half a declaration change, the flag that
// keeps the package's own row hooks quiet while it writes rows itself, the
// loaded outbound subscriptions, and the delivery engine's threads (one
// loop, four workers, the daily clean-up).
//
// Locking rule: no thread takes the configuration lock twice, and no path
// that holds it for writing saves through the non-transactional app (a
// save there runs record hooks that read-lock it again). Writers snapshot
// under the lock, release, then save; saves inside a transaction are
// safe because the outbox hooks of such saves never lock, and the outbox
// tests for a matching subscription before it locks at all, so writes of
// the package's own collections never meet the lock. A delivery attempt
// holds it for reading and records its outcome by direct statements.
// Lock order: the configuration lock before the database writer.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/core/app.h"
#include "framework/tools/errors/error.h"

namespace tavix::appwebhook {

// The JSON value of an outbound row's config.
struct SubscriptionConfig {
  std::string Collection;
  std::vector<std::string> Events;
  std::string URL;
};

// An outbound subscription as loaded from its row. RecordID and SpecHash
// are its generation: a queued delivery is sent only while the loaded
// subscription still has the generation the delivery was made for.
struct Subscription {
  std::string RecordID;
  std::string ID;
  std::string Name;
  bool Enabled = false;
  std::string Provider;
  std::string Secret;  // the opened signing secret, "" when none
  std::string SpecHash;
  std::string Invalid;  // why it cannot deliver, "" when valid
  SubscriptionConfig Config;
};

// One delivery row as the engine works on it.
struct DeliveryRow {
  std::string id;
  std::string deliveryId;
  std::string subscriptionId;
  std::string subscriptionRecordId;
  std::string subscriptionSpecHash;
  std::string eventId;
  std::string url;
  std::string payload;
  int64_t payloadBytes = 0;
  std::string status;
  int64_t attempts = 0;
  std::string nextAttemptAt;
  std::string leaseUntil;
  std::string deliveredAt;
  int64_t responseStatus = 0;
  std::string responseBody;
  std::string lastError;
};

class Registrar {
 public:
  explicit Registrar(std::weak_ptr<qs::core::App> app) : app_(std::move(app)) {}
  ~Registrar() { stop(); }
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  // Holds the configuration lock for reading, or for writing. A thread
  // that already holds it (in either mode) gets an empty hold instead of
  // locking again; asking for writing while holding it for reading is a
  // programming error and also gets an empty hold (and is logged).
  class ConfigHold {
   public:
    ConfigHold() = default;
    ConfigHold(ConfigHold&& o) noexcept;
    ConfigHold& operator=(ConfigHold&&) = delete;
    ~ConfigHold();

   private:
    friend class Registrar;
    Registrar* owner_ = nullptr;
    bool exclusive_ = false;
  };
  [[nodiscard]] ConfigHold readConfig();
  [[nodiscard]] ConfigHold writeConfig();

  // While set, the change hooks of qs_webhooks do not reload.
  std::atomic<bool> suppressHooks{false};

  // Reloads the outbound subscriptions from qs_webhooks. A failure is
  // logged and returned; the previous index is then kept.
  [[nodiscard]] qs::Status reconcile(qs::core::App& app);
  // Wakes the delivery loop without blocking; one wake stays pending.
  void kick();
  [[nodiscard]] std::optional<Subscription> subscriptionByID(const std::string& id) const;
  // The capturing subscriptions of the record's collection that listed the
  // action: the enabled and valid ones that have a signing secret.
  [[nodiscard]] std::vector<Subscription> matchingSubscriptions(std::string_view action,
                                                                const qs::core::Record* record) const;
  // Paused deliveries of every usable subscription's generation back to
  // pending.
  void resumeEligiblePaused(qs::core::App& app);

  // Starts and stops the background work (at most once each).
  void start();
  void stop();
  [[nodiscard]] bool stopped() const { return stopped_.load(); }

  // Marks dead every active delivery whose subscription generation is no
  // longer loaded. Without force it refuses while the app is fenced.
  [[nodiscard]] qs::Status finalizeRetiredDeliveriesWithFence(qs::core::App& app, bool force);
  [[nodiscard]] qs::Status finalizeRetiredDeliveries(qs::core::App& app) {
    return finalizeRetiredDeliveriesWithFence(app, false);
  }
  // Queues a finished delivery again as a new one; the new row.
  [[nodiscard]] qs::Result<DeliveryRow> replay(qs::core::App& app, const std::string& id);

  // One scan and hand-off pass, and one attempt of a claimed row.
  void processDue(qs::core::App& app);
  void deliverClaimed(qs::core::App& app, const DeliveryRow& claimed);
  [[nodiscard]] bool takeOutboundToken(std::chrono::steady_clock::time_point now);
  // Whether a send could start now (nothing is taken).
  [[nodiscard]] bool sendBudgetLeft(std::chrono::steady_clock::time_point now);
  [[nodiscard]] bool tryBeginSubscription(const std::string& id);
  void endSubscription(const std::string& id);

 private:
  void cleanupLoop(std::stop_token stop);
  void run(std::stop_token stop);
  void worker(std::stop_token stop);
  void wakeAfter(std::chrono::milliseconds delay);
  // Puts the row back for a second and wakes the loop then: the outbound
  // token bucket is empty.
  void deferForRateLimit(qs::core::App& app, DeliveryRow& row);
  void refillTokens(std::chrono::steady_clock::time_point now);  // rateMu_ held
  [[nodiscard]] std::optional<DeliveryRow> nextWork(std::stop_token stop);

  std::weak_ptr<qs::core::App> app_;
  std::shared_mutex configMu_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<Subscription>> subscriptions_;  // guarded by mu_
  std::map<std::string, Subscription> byID_;                        // guarded by mu_
  std::set<std::string> inflight_;                                  // guarded by mu_

  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool wakePending_ = false;                                      // guarded by wakeMu_
  std::optional<std::chrono::steady_clock::time_point> timerAt_;  // guarded by wakeMu_

  std::mutex workMu_;
  std::condition_variable_any workCv_;
  std::deque<DeliveryRow> work_;  // guarded by workMu_

  std::mutex rateMu_;
  double sendTokens_ = 100;                                                              // guarded by rateMu_
  std::chrono::steady_clock::time_point sendRefill_ = std::chrono::steady_clock::now();  // guarded by rateMu_

  std::atomic<bool> stopped_{false};
  std::once_flag startOnce_;
  std::once_flag stopOnce_;
  std::mutex threadMu_;
  std::vector<std::jthread> threads_;  // guarded by threadMu_
};

// The outbound registrar of the app, its maps empty; nothing is started.
[[nodiscard]] std::shared_ptr<Registrar> newRegistrar(qs::core::App& app);

}  // namespace tavix::appwebhook
