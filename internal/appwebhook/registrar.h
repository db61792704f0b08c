#pragma once

// The one webhook object of an app process: the configuration lock that
// keeps requests from seeing half a declaration change, the flag that
// keeps the package's own row hooks quiet while it writes rows itself, the
// loaded outbound subscription generations and the background clean-up.
//
// Locking rule: no thread takes the configuration lock twice, and no path
// that holds it for writing saves through the non-transactional app (a
// save there runs record hooks that read-lock it again). Writers snapshot
// under the lock, release, then save; saves inside a transaction are
// safe because the outbox hooks of such saves never lock.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "framework/core/app.h"
#include "framework/tools/errors/error.h"

namespace tavix::appwebhook {

// An outbound subscription as loaded from its row. Delivery is the next
// step of this package; today only the generation is used, to tell which
// queued deliveries belong to a retired declaration.
struct Subscription {
  std::string RecordID;
  std::string ID;
  std::string Name;
  bool Enabled = false;
  std::string Provider;
  std::string SpecHash;
  bool SecretConfigured = false;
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

  // Reloads the outbound subscriptions from qs_webhooks.
  [[nodiscard]] qs::Status reconcile(qs::core::App& app);
  // Wakes the delivery loop without blocking; one wake stays pending.
  void kick();
  [[nodiscard]] std::optional<Subscription> subscriptionByID(const std::string& id) const;

  // Starts and stops the background work (at most once each).
  void start();
  void stop();

  // Marks dead every active delivery whose subscription generation is no
  // longer loaded. Without force it refuses while the app is fenced.
  [[nodiscard]] qs::Status finalizeRetiredDeliveries(qs::core::App& app, bool force);

 private:
  void cleanupLoop(std::stop_token stop);

  std::weak_ptr<qs::core::App> app_;
  std::shared_mutex configMu_;

  mutable std::shared_mutex mu_;
  std::map<std::string, Subscription> byID_;  // guarded by mu_

  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool wakePending_ = false;  // guarded by wakeMu_

  std::once_flag startOnce_;
  std::mutex threadMu_;
  std::jthread cleanup_;  // guarded by threadMu_
};

}  // namespace tavix::appwebhook
