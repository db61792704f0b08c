/*
 * Puts stranded deliveries back in the queue, trims old history and sends finished deliveries
 * again as new ones. Both recovery functions share one UPDATE and differ in which "delivering"
 * rows it may touch. The clean-up loop deletes by age, then by quota, and rebuilds the counters
 * last; a step that fails is logged and the next still runs. Replay checks the old row against the
 * current subscription and stores a new pending row, all in one transaction, and the HTTP route
 * turns the outcome into a status code.
 */
#include "internal/appwebhook/recovery.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "framework/apis/guards.h"
#include "framework/tools/json/json.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/types/date_time.h"
#include "internal/appwebhook/collections.h"
#include "internal/appwebhook/counters.h"
#include "internal/appwebhook/envelope.h"
#include "internal/appwebhook/limits.h"
#include "internal/appwebhook/maintenance.h"
#include "internal/appwebhook/outbox.h"
#include "internal/appwebhook/receipts.h"
#include "internal/appwebhook/registrar.h"
#include "internal/appwebhook/routes.h"

namespace tavix::appwebhook {

namespace {

// Waited after a run has ended, so runs start this far apart plus the time the run took.
constexpr auto kCleanupPeriod = std::chrono::hours(24);
constexpr auto kHistoryAge = std::chrono::hours(24 * 30);
// Limits how much one transaction deletes. With 250 old rows the batches are 100, 100 and 50, and
// a fourth, empty search ends the loop.
constexpr int kDeleteBatch = 100;

// The extra text is appended to the WHERE clause as it stands, so it must be empty or start with "
// AND", and must be fixed text, never input. It may use {:now}, which is bound here. A failure is
// logged with the given warning and not returned.
void recoverWhere(qs::core::App& app, const char* extra, const char* message, const char* warning) {
  auto run = [&]() -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto writer, app.NonconcurrentDB());
    // Setting nextAttemptAt to the present makes the row due at once. The attempts column is not
    // touched, so the interrupted try keeps its place in the count.
    std::string sql =
        "UPDATE qs_webhook_deliveries SET status = 'retrying', nextAttemptAt = {:now}, leaseUntil = '', "
        "updated = {:now}, lastError = {:msg} WHERE status = 'delivering'";
    sql.append(extra);
    QS_TRY(writer->NewQuery(sql).Bind({{"now", qs::types::NowDateTime().String()}, {"msg", message}}).Execute());
    return qs::ok();
  };
  if (auto st = run(); !st) app.Logger().Warn(warning, {{"err", st.error()}});
}

// Each subscription is pruned to its own limits first, then the whole app to larger ones, which an
// empty subscription id selects. The app pass runs even if the list of subscriptions could not be
// read.
void pruneQuotas(qs::core::App& app) {
  if (auto db = app.DB()) {
    // Rows without a subscription id are left out, because an empty id would ask for the app-wide
    // pass.
    auto ids = (*db)->NewQuery("SELECT DISTINCT subscriptionId AS sid FROM qs_webhook_deliveries WHERE "
                               "COALESCE(subscriptionId, '') != ''")
                   .All();
    if (ids) {
      for (const auto& r : *ids) {
        const std::string sid = r["sid"].toText();
        auto st = pruneTerminalHistory(app, sid, 0, 0, 4000, 33554432, "");
        // This message means that the rows still over the limit may not be pruned, which is an
        // expected state and not worth a warning.
        if (!st && st.error().message() != kQueueAtCapacity) {
          app.Logger().Warn("appwebhook: subscription history quota cleanup failed",
                            {{"subscription", sid}, {"err", st.error()}});
        }
      }
    }
  }
  auto st = pruneTerminalHistory(app, "", 0, 0, 20000, 134217728, "");
  if (!st && st.error().message() != kQueueAtCapacity) {
    app.Logger().Warn("appwebhook: app history quota cleanup failed", {{"err", st.error()}});
  }
}

// ErrNoRows becomes 404; every other refusal becomes 422 with the error's own text, so the
// messages in Registrar::replay are seen by the caller.
qs::Status replayRoute(qs::core::RequestEvent& e, Registrar& registrar) {
  auto row = registrar.replay(*e.App, e.Request->PathValue("id"));
  if (!row) {
    if (qs::is(row.error(), qs::sqldb::ErrNoRows)) return webhookErr(e, 404, "not-found", "No such webhook delivery.");
    return webhookErr(e, 422, "replay-failed", row.error().message());
  }
  qs::json::Writer w;
  w.beginObject();
  w.key("deliveryId");
  w.string(row->deliveryId);
  w.key("id");
  w.string(row->id);
  w.endObject();
  // The status is 202 because the delivery has only been queued, not sent.
  return writeJSONText(e, 202, w.take());
}

}  // namespace

// This also takes rows whose lease is still running, so it must not be called while this app has
// attempts under way: they would be queued a second time.
void recoverInterrupted(qs::core::App& app) {
  recoverWhere(app, "", "Delivery interrupted by process restart.", "appwebhook: interrupted delivery recovery failed");
}

void recoverExpiredLeases(qs::core::App& app) {
  // Looked for on a reader first: the loop passes often, and a write on
  // every pass would contend with the app's own writes for nothing.
  if (auto db = app.ConcurrentDB()) {
    // A row without a lease counts as expired, and so does one whose lease ends exactly now.
    auto found = (*db)->NewQuery("SELECT COUNT(*) FROM qs_webhook_deliveries WHERE status = 'delivering' AND "
                                 "(COALESCE(leaseUntil, '') = '' OR leaseUntil <= {:now})")
                     .Bind("now", qs::types::NowDateTime().String())
                     .Scalar();
    // Only a successful count of zero skips the write; if the reader or the query fails, the
    // update runs anyway.
    if (found && found->toInt() == 0) return;
  }
  // {:now} is bound by recoverWhere; dates compare as their stored text.
  recoverWhere(app, " AND (COALESCE(leaseUntil, '') = '' OR leaseUntil <= {:now})",
               "Delivery lease expired before its result was committed.", "appwebhook: expired delivery recovery failed");
}

// Rows of every status go once they pass the age limit: a row that can
// never leave the queue (paused for a subscription that never gets its
// secret back) must not hold its capacity for good. One transaction per
// batch, each row leaving its counters with it.
void deleteOldDeliveries(qs::core::App& app, std::chrono::system_clock::time_point now) {
  // Fixed once before the loop, so every batch uses the same limit. A row created exactly at the
  // cutoff stays.
  const std::string cutoff = qs::types::DateTime(now - kHistoryAge).String();
  for (;;) {
    size_t deleted = 0;
    // Names the row whose delete failed, and lives outside the transaction so that the log line
    // can use it.
    std::string failed;
    auto st = app.RunInTransaction([&](qs::core::App& tx) -> qs::Status {
      failed.clear();
      QS_ASSIGN_OR_RETURN(auto c, tx.FindCachedCollectionByNameOrId(kDeliveriesCollection));
      // The offset stays 0 because each committed batch is gone before the next search; the id
      // settles ties between equal creation times.
      QS_ASSIGN_OR_RETURN(auto rows, tx.FindRecordsByFilter(c, "created < {:cutoff}", "created,id", kDeleteBatch, 0,
                                                            {{{"cutoff", cutoff}}}));
      for (const auto& r : rows) {
        // One failed delete undoes the whole batch, while batches committed earlier stay deleted.
        if (auto del = deleteDeliveryRow(tx, r); !del) {
          failed = r->Id;
          return del;
        }
      }
      deleted = rows.size();
      return qs::ok();
    });
    if (!st) {
      // A failed search ends the step quietly; the next run tries again.
      if (!failed.empty()) {
        app.Logger().Warn("appwebhook: history cleanup failed",
                          {{"collection", std::string(kDeliveriesCollection)}, {"record", failed}, {"err", st.error()}});
      }
      return;
    }
    if (deleted == 0) return;
  }
}

// The order matters: age goes first so that the quotas judge only what is left, and the rebuild
// goes last so that it counts the final rows.
void cleanupDeliveryHistory(qs::core::App& app, std::chrono::system_clock::time_point now) {
  if (auto st = deleteOldReceipts(app, now); !st) {
    app.Logger().Warn("appwebhook: receipt history cleanup failed", {{"err", st.error()}});
  }
  deleteOldDeliveries(app, now);
  pruneQuotas(app);
  if (auto st = app.RunInTransaction([](qs::core::App& tx) { return rebuildDeliveryCounters(tx); }); !st) {
    app.Logger().Warn("appwebhook: delivery counter rebuild failed", {{"err", st.error()}});
  }
}

// The first run comes as soon as the loop starts, not after a day. A run skipped because of the
// fence is not made up for until the next period.
void Registrar::cleanupLoop(std::stop_token stop) {
  std::mutex sleepMu;
  std::condition_variable_any sleepCv;
  while (!stop.stop_requested()) {
    // The strong reference ends with this block, so the sleeping loop does not keep the app alive.
    if (auto app = app_.lock(); app && !migrationFenced(*app)) {
      cleanupDeliveryHistory(*app, std::chrono::system_clock::now());
    }
    std::unique_lock lock(sleepMu);
    // The predicate is never true and nothing notifies, so the wait ends only at the timeout or on
    // a stop request, which wakes it at once.
    sleepCv.wait_for(lock, stop, kCleanupPeriod, [] { return false; });
  }
}

qs::Result<DeliveryRow> Registrar::replay(qs::core::App& app, const std::string& id) {
  auto hold = readConfig();
  // An empty id is reported as an unknown row, which the route answers with 404.
  if (id.empty()) return qs::fail(qs::sqldb::ErrNoRows);
  std::string newID;
  // The checks, the capacity reservation and the save share one transaction, so a refusal or
  // failure after the reservation gives the capacity back.
  QS_TRY(app.RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto old, tx.FindRecordById(kDeliveriesCollection, id));
    const std::string status = old->GetString("status");
    if (!terminalStatus(status)) return qs::fail("only terminal deliveries can be replayed");
    if (old->GetInt("payloadBytes") > static_cast<int64_t>(kMaxEnvelopeBytes)) {
      return qs::fail("oversized diagnostic deliveries cannot be replayed");
    }
    const auto s = subscriptionByID(old->GetString("subscriptionId"));
    if (!s) return qs::fail("subscription no longer exists");
    if (!s->Enabled || s->Secret.empty() || !s->Invalid.empty()) {
      return qs::fail("subscription is disabled or not configured");
    }
    // Both must match, so a payload built for an earlier form of the subscription is not sent
    // under the present one, even if the id is the same.
    if (s->RecordID != old->GetString("subscriptionRecordId") || s->SpecHash != old->GetString("subscriptionSpecHash")) {
      return qs::fail("delivery belongs to an obsolete subscription generation");
    }
    QS_ASSIGN_OR_RETURN(auto stored, loadDeliveryRow(tx, id));
    auto doc = qs::json::parse(stored.payload);
    if (!doc || !doc->is_object()) return qs::fail("stored payload is invalid");
    QS_ASSIGN_OR_RETURN(auto eventID, randomIdentifier("evt_"));
    QS_ASSIGN_OR_RETURN(auto deliveryID, randomIdentifier("del_"));
    auto& obj = doc->as_object();
    // A fresh id and time make this a new event to the receiver; the other fields of the envelope
    // keep their values.
    obj["id"] = eventID;
    obj["timestamp"] = envelopeTimestamp(std::chrono::system_clock::now());
    auto payload = qs::json::marshal(*doc, qs::json::WriteOptions{.escapeHTML = true, .sortKeys = true});
    // The size is checked again because the new id and time, and the rewriting itself, can change
    // the length.
    if (!payload || payload->size() > kMaxEnvelopeBytes) return qs::fail("stored payload is unavailable for replay");
    const auto size = static_cast<int64_t>(payload->size());
    QS_ASSIGN_OR_RETURN(bool full, reserveDeliveryCapacity(tx, s->ID, size));
    if (full) return qs::fail(kQueueAtCapacity);
    QS_ASSIGN_OR_RETURN(auto c, tx.FindCachedCollectionByNameOrId(kDeliveriesCollection));
    auto row = qs::core::NewRecord(c);
    row->Set("deliveryId", qs::Any(deliveryID));
    row->Set("eventId", qs::Any(eventID));
    row->Set("subscriptionId", qs::Any(s->ID));
    row->Set("subscriptionRecordId", qs::Any(s->RecordID));
    row->Set("subscriptionSpecHash", qs::Any(s->SpecHash));
    for (const char* f : {"eventType", "sourceCollection", "sourceRecordId", "action"}) row->Set(f, old->Get(f));
    row->Set("url", qs::Any(s->Config.URL));
    row->Set("payload", qs::Any(*payload));
    row->Set("payloadBytes", qs::Any(size));
    row->Set("status", qs::Any("pending"));
    row->Set("attempts", qs::Any(int64_t{0}));
    row->Set("nextAttemptAt", qs::Any(qs::types::NowDateTime().String()));
    // Points to the deliveryId of the old row, not to its record id.
    row->Set("replayOf", qs::Any(old->GetString("deliveryId")));
    QS_TRY(tx.Save(row));
    newID = row->Id;
    return qs::ok();
  }));
  // Comes after the commit, since nobody else can see the new row before then.
  kick();
  return loadDeliveryRow(app, newID);
}

// The {id} in the path is the record id that replay looks up, not the deliveryId.
void registerReplayRoute(qs::core::ApiRouter& router, const std::shared_ptr<Registrar>& registrar) {
  router
      .POST("/api/tavix/webhooks/deliveries/{id}/replay",
            [registrar](qs::core::RequestEvent& e) { return replayRoute(e, *registrar); })
      .Bind(qs::apis::RequireSuperuserAuth());
}

}  // namespace tavix::appwebhook
