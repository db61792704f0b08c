#include "internal/appwebhook/registrar.h"

#include <chrono>
#include <vector>

#include "framework/tools/sqldb/expression.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/date_time.h"
#include "internal/appwebhook/maintenance.h"
#include "internal/appwebhook/receipts.h"
#include "internal/appwebhook/reconcile.h"

namespace tavix::appwebhook {

namespace {

// The registrar whose configuration lock this thread holds, and how.
thread_local const Registrar* heldBy = nullptr;
thread_local bool heldExclusive = false;

constexpr std::chrono::hours kCleanupPeriod{24};
constexpr int kFinalizeBatch = 10001;

struct RetiredRow {
  std::string id;
  std::string deliveryID;
  std::string subscriptionID;
  int64_t payloadBytes = 0;
};

}  // namespace

Registrar::ConfigHold::ConfigHold(ConfigHold&& o) noexcept : owner_(o.owner_), exclusive_(o.exclusive_) {
  o.owner_ = nullptr;
}

Registrar::ConfigHold::~ConfigHold() {
  if (!owner_) return;
  heldBy = nullptr;
  if (exclusive_) {
    owner_->configMu_.unlock();
  } else {
    owner_->configMu_.unlock_shared();
  }
}

Registrar::ConfigHold Registrar::readConfig() {
  ConfigHold h;
  if (heldBy == this) return h;
  configMu_.lock_shared();
  heldBy = this;
  heldExclusive = false;
  h.owner_ = this;
  return h;
}

Registrar::ConfigHold Registrar::writeConfig() {
  ConfigHold h;
  if (heldBy == this) {
    if (!heldExclusive) {
      if (auto app = app_.lock()) {
        app->Logger().Error("appwebhook: configuration lock upgrade refused; the writer runs without it");
      }
    }
    return h;
  }
  configMu_.lock();
  heldBy = this;
  heldExclusive = true;
  h.owner_ = this;
  h.exclusive_ = true;
  return h;
}

qs::Status Registrar::reconcile(qs::core::App& app) {
  QS_ASSIGN_OR_RETURN(auto defs, currentRuntimeWebhookDefinitions(app, true));
  std::map<std::string, Subscription> loaded;
  for (auto& d : defs) {
    if (d.Direction != "outbound") continue;
    loaded[d.EndpointID] = Subscription{d.RecordID, d.EndpointID, d.Name, d.Enabled, d.Provider, d.SpecHash,
                                        d.SecretConfigured};
  }
  std::unique_lock lock(mu_);
  byID_ = std::move(loaded);
  return qs::ok();
}

void Registrar::kick() {
  {
    std::lock_guard lock(wakeMu_);
    wakePending_ = true;
  }
  wakeCv_.notify_one();
}

std::optional<Subscription> Registrar::subscriptionByID(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  return it->second;
}

void Registrar::start() {
  std::call_once(startOnce_, [this] {
    std::lock_guard lock(threadMu_);
    cleanup_ = std::jthread([this](std::stop_token stop) { cleanupLoop(stop); });
  });
}

void Registrar::stop() {
  std::jthread t;
  {
    std::lock_guard lock(threadMu_);
    t = std::move(cleanup_);
  }
  if (t.joinable()) {
    t.request_stop();
    wakeCv_.notify_all();
    t.join();
  }
}

void Registrar::cleanupLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (auto app = app_.lock(); app && !migrationFenced(*app)) {
      if (auto st = deleteOldReceipts(*app, std::chrono::system_clock::now()); !st) {
        app->Logger().Warn("appwebhook: receipt history cleanup failed", {{"err", st.error()}});
      }
    }
    std::unique_lock lock(wakeMu_);
    wakeCv_.wait_for(lock, stop, kCleanupPeriod, [] { return false; });
  }
}

qs::Status Registrar::finalizeRetiredDeliveries(qs::core::App& app, bool force) {
  std::vector<RetiredRow> retired;
  {
    // Decide under the lock from the loaded generations; write after
    // releasing it, so no save made here can meet the lock again.
    auto hold = writeConfig();
    if (!force && migrationFenced(app)) return qs::fail("app maintenance fence is active");
    QS_ASSIGN_OR_RETURN(auto db, app.DB());
    QS_ASSIGN_OR_RETURN(auto rows, db->NewQuery("SELECT id, deliveryId, subscriptionId, subscriptionRecordId, "
                                                "subscriptionSpecHash, payloadBytes FROM qs_webhook_deliveries "
                                                "WHERE status IN ('pending','retrying','paused','delivering') "
                                                "ORDER BY id LIMIT {:limit}")
                                       .Bind("limit", kFinalizeBatch)
                                       .All());
    std::shared_lock lock(mu_);
    for (const auto& r : rows) {
      auto it = byID_.find(r["subscriptionId"].toText());
      if (it != byID_.end() && it->second.RecordID == r["subscriptionRecordId"].toText() &&
          it->second.SpecHash == r["subscriptionSpecHash"].toText()) {
        continue;
      }
      retired.push_back(RetiredRow{r["id"].toText(), r["deliveryId"].toText(), r["subscriptionId"].toText(), r["payloadBytes"].toInt()});
    }
  }
  for (const auto& row : retired) {
    auto st = app.RunInTransaction([&](qs::core::App& tx) -> qs::Status {
      QS_ASSIGN_OR_RETURN(auto writer, tx.NonconcurrentDB());
      const std::string now = qs::types::NowDateTime().String();
      QS_ASSIGN_OR_RETURN(
          auto res,
          writer
              ->NewQuery("UPDATE qs_webhook_deliveries SET status = 'dead', lastError = {:msg}, nextAttemptAt = '', "
                         "leaseUntil = '', updated = {:now} WHERE id = {:id} AND status IN "
                         "('pending','retrying','paused','delivering')")
              .Bind({{"msg", "Subscription generation was retired."}, {"now", now}, {"id", row.id}})
              .Execute());
      if (res.rowsAffected == 0) return qs::ok();
      // The counters move by direct statements too: no record hook runs.
      QS_TRY(writer
                 ->NewQuery("UPDATE qs_webhook_delivery_counters SET activeCount = MAX(activeCount - 1, 0), "
                            "activeBytes = MAX(activeBytes - {:bytes}, 0) WHERE scopeKey IN ('app', {:scope})")
                 .Bind({{"bytes", row.payloadBytes}, {"scope", "subscription:" + row.subscriptionID}})
                 .Execute());
      return qs::ok();
    });
    if (!st) return qs::fail(qs::Error::wrap("finalize delivery " + qs::textfmt::quote(row.deliveryID), st.error()));
  }
  return qs::ok();
}

}  // namespace tavix::appwebhook
