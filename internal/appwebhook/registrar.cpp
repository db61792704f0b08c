/*
 * Keeps an app's outbound subscriptions in memory and guards their configuration with a lock that
 * one thread may ask for repeatedly. reconcile builds two maps and swaps them in together under
 * mu_: subscriptions_ holds what can capture, by collection, and feeds matchingSubscriptions;
 * byID_ also holds the disabled and invalid ones. Where configMu_ and mu_ are both needed,
 * configMu_ is taken first. Finalizing compares stored deliveries with byID_, so it needs an
 * earlier reconcile: against empty maps, every active row it reads counts as retired.
 */
#include "internal/appwebhook/registrar.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "framework/tools/sqldb/expression.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/date_time.h"
#include "internal/appwebhook/maintenance.h"
#include "internal/appwebhook/receipts.h"
#include "internal/appwebhook/reconcile.h"
#include "internal/appwebhook/delivery_transitions.h"
#include "internal/appwebhook/endpoint.h"
#include "internal/appwebhook/limits.h"
#include "internal/appwebhook/outbox.h"
#include "internal/appwebhook/secrets.h"
#include "internal/appwebhook/subscriptions.h"
#include "internal/appwebhook/verification.h"

namespace tavix::appwebhook {

namespace {

// The registrar whose configuration lock this thread holds, and how.
thread_local const Registrar* heldBy = nullptr;
// Means something only while heldBy is set: releasing a hold leaves the old value, and the next
// lock overwrites it.
thread_local bool heldExclusive = false;

// Caps the rows one finalizing call reads, in id order; active rows beyond it are left untouched
// by that call.
constexpr int kFinalizeBatch = 10001;

// Why a valid subscription captures nothing, as its log line says; "" when
// it captures (or is invalid, which Invalid says).
std::string_view quietReason(const Subscription& s) {
  // Invalid is tested first, so a subscription both invalid and disabled gives "" here; callers
  // must look at Invalid themselves before taking "" as capturing.
  if (!s.Invalid.empty()) return {};
  if (!s.Enabled) return "appwebhook: disabled subscription captures no events";
  if (s.Secret.empty()) return "appwebhook: subscription without a signing secret captures no events";
  return {};
}

}  // namespace

std::shared_ptr<Registrar> newRegistrar(qs::core::App& app) {
  return std::make_shared<Registrar>(std::weak_ptr<qs::core::App>(qs::core::sharedApp(app)));
}

Registrar::ConfigHold::ConfigHold(ConfigHold&& o) noexcept : owner_(o.owner_), exclusive_(o.exclusive_) {
  o.owner_ = nullptr;
}

// An empty hold returns at once, which keeps the end of a nested hold from releasing the outer
// one's lock. heldBy is per thread, so a hold must end on the thread that took it.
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
  // Locking again would make the thread wait for itself. A write inside a write is covered by the
  // outer hold and passes silently; a write inside a read goes on with no more than the shared
  // lock.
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

// Both early exits are logged and answer ok, but they leave different states: a missing deliveries
// collection empties the maps, so nothing matches until a later reconcile, while unreadable
// definitions leave the maps as they were.
qs::Status Registrar::reconcile(qs::core::App& app) {
  if (auto c = app.FindCachedCollectionByNameOrId(kDeliveriesCollection); !c) {
    {
      std::unique_lock lock(mu_);
      subscriptions_.clear();
      byID_.clear();
    }
    app.Logger().Warn("appwebhook: outbound delivery collection is unavailable", {{"err", c.error()}});
    return qs::ok();
  }
  auto defs = currentRuntimeWebhookDefinitions(app, true);
  if (!defs) {
    app.Logger().Warn("appwebhook: outbound reconcile failed", {{"err", defs.error()}});
    return qs::ok();
  }
  const bool hosted = hostedMode();
  const sealkey::Keys keys = sealkey::keysOf(app);
  std::map<std::string, Subscription> loaded;
  for (auto& d : *defs) {
    if (d.Direction != "outbound") continue;
    Subscription s{d.RecordID, d.EndpointID, d.Name, d.Enabled, d.Provider, "", d.SpecHash, "", {}};
    if (d.SecretConfigured) {
      if (auto secret = openWebhookSecret(keys, d.SealedSecret); !secret) {
        s.Invalid = secret.error().message();
      } else {
        s.Secret = std::move(*secret);
        if (auto st = validateWebhookSecret(s.Provider, s.Secret); !st) s.Invalid = st.error().message();
      }
    }
    // Runs after the secret's checks and overwrites Invalid, so with a bad secret and a bad config
    // the config's reason is the one kept.
    if (auto config = decodeSubscriptionConfig(d.Config); !config) {
      app.Logger().Warn("appwebhook: outbound config is malformed", {{"subscription", s.ID}});
      s.Invalid = "Outbound configuration is malformed.";
    } else {
      s.Config = std::move(*config);
      if (auto st = validateSubscription(s, hosted); !st) {
        app.Logger().Warn("appwebhook: outbound config rejected", {{"subscription", s.ID}, {"err", st.error()}});
        s.Invalid = st.error().message();
      }
    }
    loaded[s.ID] = std::move(s);
  }
  // Only a subscription that can deliver captures: the rows of one that
  // cannot would hold the queue's capacity and never leave it. Why one
  // captures nothing is said once, when it enters that state: the
  // subscription last loaded under its id tells.
  std::map<std::string, std::vector<Subscription>> index;
  std::vector<std::pair<std::string, std::string_view>> newlyQuiet;
  {
    std::unique_lock lock(mu_);
    for (const auto& [id, s] : loaded) {
      const std::string_view why = quietReason(s);
      if (why.empty()) {
        if (s.Invalid.empty()) index[s.Config.Collection].push_back(s);
        continue;
      }
      auto was = byID_.find(id);
      // Staying disabled across two reconciles logs once; going from disabled to enabled without a
      // secret logs the new reason, and a new RecordID under the same id logs again.
      if (was == byID_.end() || was->second.RecordID != s.RecordID || quietReason(was->second) != why) {
        newlyQuiet.emplace_back(id, why);
      }
    }
    subscriptions_ = std::move(index);
    byID_ = std::move(loaded);
  }
  for (const auto& [id, why] : newlyQuiet) app.Logger().Warn(why, {{"subscription", id}});
  // Has to wait until mu_ is released, since it locks mu_ itself.
  resumeEligiblePaused(app);
  return qs::ok();
}

// The candidates are copied under the lock and filtered by event afterwards, so the result stays
// valid when reconcile swaps the maps.
std::vector<Subscription> Registrar::matchingSubscriptions(std::string_view action,
                                                           const qs::core::Record* record) const {
  std::vector<Subscription> out;
  if (!record || !record->Collection()) return out;
  const std::string& name = record->Collection()->Name;
  if (!allowedCollection(name)) return out;
  std::vector<Subscription> candidates;
  {
    std::shared_lock lock(mu_);
    auto it = subscriptions_.find(name);
    if (it == subscriptions_.end()) return out;
    candidates = it->second;
  }
  for (auto& s : candidates) {
    if (std::find(s.Config.Events.begin(), s.Config.Events.end(), action) != s.Config.Events.end()) {
      out.push_back(std::move(s));
    }
  }
  return out;
}

void Registrar::resumeEligiblePaused(qs::core::App& app) {
  std::vector<StoredRow> usable;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, s] : byID_) {
      if (s.Enabled && !s.Secret.empty() && s.Invalid.empty()) {
        usable.push_back(StoredRow{s.RecordID, s.ID, "outbound", s.Provider, s.SpecHash, true});
      }
    }
  }
  for (const auto& row : usable) {
    if (auto st = resumeGenerationDeliveries(app, row); !st) {
      app.Logger().Warn("appwebhook: resume paused deliveries failed", {{"subscription", row.EndpointID}, {"err", st.error()}});
    }
  }
}

void Registrar::kick() {
  {
    // Setting the flag under the mutex before notifying keeps a wake from being lost when nobody
    // is waiting yet; several kicks before it is consumed count as one.
    std::lock_guard lock(wakeMu_);
    wakePending_ = true;
  }
  wakeCv_.notify_one();
}

// Disabled and invalid subscriptions are found too, so the caller has to check Enabled, Secret and
// Invalid before sending.
std::optional<Subscription> Registrar::subscriptionByID(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  return it->second;
}

// A row is kept when id, RecordID and SpecHash all match: with r1/h2 loaded, a row made for r1/h1
// is retired though its subscription still exists. Being disabled or invalid retires nothing.
qs::Status Registrar::finalizeRetiredDeliveriesWithFence(qs::core::App& app, bool force) {
  std::vector<std::string> retired;
  {
    // Decide under the lock from the loaded generations; write after
    // releasing it, so no save made here can meet the lock again.
    auto hold = writeConfig();
    if (!force && migrationFenced(app)) return qs::fail("app maintenance fence is active");
    QS_ASSIGN_OR_RETURN(auto db, app.DB());
    QS_ASSIGN_OR_RETURN(auto rows, db->NewQuery("SELECT id, subscriptionId, COALESCE(subscriptionRecordId, '') AS srid, "
                                                "COALESCE(subscriptionSpecHash, '') AS spec FROM qs_webhook_deliveries "
                                                "WHERE status IN ('pending','retrying','paused','delivering') "
                                                "ORDER BY id LIMIT {:limit}")
                                       .Bind("limit", kFinalizeBatch)
                                       .All());
    std::shared_lock lock(mu_);
    for (const auto& r : rows) {
      auto it = byID_.find(r["subscriptionId"].toText());
      if (it != byID_.end() && it->second.RecordID == r["srid"].toText() && it->second.SpecHash == r["spec"].toText()) {
        continue;
      }
      retired.push_back(r["id"].toText());
    }
  }
  for (const auto& id : retired) {
    auto loaded = loadDeliveryRow(app, id);
    if (!loaded) {
      if (qs::is(loaded.error(), qs::sqldb::ErrNoRows)) continue;  // deleted meanwhile
      return qs::fail(qs::Error::wrap("finalize delivery " + qs::textfmt::quote(id), loaded.error()));
    }
    DeliveryRow row = std::move(*loaded);
    row.status = "dead";
    row.lastError = "Subscription generation was retired.";
    row.nextAttemptAt.clear();
    row.leaseUntil.clear();
    // Only rows still active: a row that finished meanwhile keeps its end.
    auto st = persistDeliveryResultWhere(app, row, "id = {:id} AND status IN ('pending','retrying','paused','delivering')",
                                         {{"id", row.id}});
    // Stops at the first failure. Rows already written stay dead, and a repeated call skips them
    // because it selects active statuses.
    if (!st) return qs::fail(qs::Error::wrap("finalize delivery " + qs::textfmt::quote(row.deliveryId), st.error()));
  }
  return qs::ok();
}

}  // namespace tavix::appwebhook
