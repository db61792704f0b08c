/*
 * Turns matching record writes into pending delivery rows and later writes back how each delivery
 * ended. runWithOutbox matches subscriptions, lets the write go on and calls enqueue for each
 * match, with the write and its rows in one transaction. enqueue reserves queue capacity for the
 * payload, and persistDeliveryResultWhere gives that capacity back when it stores a terminal
 * status. The other two persist functions differ only in the condition they pass to it.
 */
#include "internal/appwebhook/outbox.h"

#include <fmt/format.h>

#include "framework/core/base_app.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/date_time.h"
#include "internal/appwebhook/counters.h"
#include "internal/appwebhook/envelope.h"
#include "internal/appwebhook/limits.h"
#include "internal/appwebhook/maintenance.h"
#include "internal/appwebhook/subscriptions.h"
#include "internal/eventlineage/eventlineage.h"

namespace tavix::appwebhook {

// Decides when a row stops counting against the queue: "pending" and "delivering" rows keep their
// reserved capacity, "succeeded" and "dead" ones release it.
bool terminalStatus(std::string_view status) { return status == "succeeded" || status == "dead"; }

// A limit yields nullopt, which runWithOutbox treats as success, so the record write still
// commits. An error instead makes the whole step fail and rolls the write back.
qs::Result<std::optional<std::string>> enqueue(qs::core::App& tx, std::string_view action,
                                               const qs::core::Record& record,
                                               const std::optional<qs::Any::Map>& previous,
                                               const std::vector<std::string>& lineage, const Subscription& s) {
  QS_ASSIGN_OR_RETURN(auto deliveries, tx.FindCachedCollectionByNameOrId(kDeliveriesCollection));
  QS_ASSIGN_OR_RETURN(auto eventID, randomIdentifier("evt_"));
  QS_ASSIGN_OR_RETURN(auto deliveryID, randomIdentifier("del_"));
  const auto now = std::chrono::system_clock::now();
  EnvelopeInput in;
  in.eventID = eventID;
  in.collection = record.Collection()->Name;
  in.action = std::string(action);
  in.at = now;
  in.record = outboundRecordExport(record);
  in.previous = previous;
  in.appID = runtimeAppID(tx);
  in.lineage = lineage;
  QS_ASSIGN_OR_RETURN(auto payload, encodeEnvelope(in));
  const auto size = static_cast<int64_t>(payload.size());
  // Measured on the encoded envelope, and a payload of exactly kMaxEnvelopeBytes still passes. The
  // check comes before the reservation, so a dropped event takes no capacity.
  if (payload.size() > kMaxEnvelopeBytes) {
    const std::string msg = fmt::format(
        "Event envelope is {} bytes; outbound webhooks support at most {} bytes.", payload.size(), kMaxEnvelopeBytes);
    // A diagnostic that cannot be stored is only logged, because returning its error would undo
    // the user's record write.
    if (auto st = markSubscriptionIssue(tx, s.RecordID, msg); !st) {
      tx.Logger().Warn("appwebhook: oversized-event diagnostic failed", {{"subscription", s.ID}, {"err", st.error()}});
    }
    return std::optional<std::string>();
  }
  // Reserves through tx, like the save below, so both belong to the same transaction. The size
  // counted here is also stored as payloadBytes, the amount subtracted when the row ends.
  QS_ASSIGN_OR_RETURN(bool full, reserveDeliveryCapacity(tx, s.ID, size));
  if (full) {
    if (auto st = markSubscriptionIssue(tx, s.RecordID, "Outbound webhook queue limit reached; this event was not enqueued.");
        !st) {
      tx.Logger().Warn("appwebhook: queue overflow diagnostic failed", {{"subscription", s.ID}, {"err", st.error()}});
    }
    return std::optional<std::string>();
  }
  auto row = qs::core::NewRecord(deliveries);
  row->Set("deliveryId", qs::Any(deliveryID));
  row->Set("subscriptionId", qs::Any(s.ID));
  row->Set("subscriptionRecordId", qs::Any(s.RecordID));
  row->Set("subscriptionSpecHash", qs::Any(s.SpecHash));
  row->Set("eventId", qs::Any(eventID));
  row->Set("eventType", qs::Any(eventTypeOf(in.collection, action)));
  row->Set("sourceCollection", qs::Any(in.collection));
  row->Set("sourceRecordId", qs::Any(record.Id));
  row->Set("action", qs::Any(std::string(action)));
  // The row carries its own copy of the URL, taken from the subscription as it was matched for
  // this event.
  row->Set("url", qs::Any(s.Config.URL));
  row->Set("payload", qs::Any(payload));
  row->Set("payloadBytes", qs::Any(size));
  row->Set("attempts", qs::Any(int64_t{0}));
  row->Set("status", qs::Any("pending"));
  row->Set("nextAttemptAt", qs::Any(qs::types::NowDateTime().String()));
  QS_TRY(tx.Save(row));
  return std::optional<std::string>(row->Id);
}

qs::Status runWithOutbox(Registrar& registrar, std::string_view action, qs::core::RecordEvent& e) {
  // Matching first, without the configuration lock: the writes of the
  // package's own collections (counters, delivery rows) never match, so
  // they never meet the lock, whoever holds it.
  if (registrar.matchingSubscriptions(action, e.Record.get()).empty()) return e.Next();
  std::optional<Registrar::ConfigHold> hold;
  // The configuration lock is taken before the transaction opens and held until this function
  // returns, so it covers the commit. Inside a caller's transaction it is not taken.
  if (!e.App->IsTransactional()) hold.emplace(registrar.readConfig());
  // Matches again because the subscriptions may have changed between the first look and getting
  // the lock; only this second result is used.
  const auto matches = registrar.matchingSubscriptions(action, e.Record.get());
  if (matches.empty()) return e.Next();

  const qs::core::RecordPtr record = e.Record;
  auto step = [&](qs::core::App& tx) -> qs::Status {
    std::optional<qs::Any::Map> previous;
    // The stored state has to be read before e.Next() runs the update, since afterwards the same
    // lookup would find the new values.
    if (action == "update") {
      auto stored = tx.FindRecordById(record->Collection(), record->Id);
      if (!stored) {
        return qs::fail(qs::Error::wrap(fmt::format("load previous {} record {}", record->Collection()->Name,
                                                    qs::textfmt::quote(record->Id)),
                                        stored.error()));
      }
      previous = outboundRecordExport(**stored);
    }
    // The write goes first: if it fails, nothing is queued, and enqueue exports the record as the
    // write left it.
    QS_TRY(e.Next());
    for (const auto& s : matches) {
      auto queued = enqueue(tx, action, *record, previous, eventlineage::webhookLineage(), s);
      if (!queued) {
        return qs::fail(qs::Error::wrap(fmt::format("enqueue {} subscription {}", action, qs::textfmt::quote(s.ID)),
                                        queued.error()));
      }
    }
    return qs::ok();
  };
  // The caller already owns a transaction, so the rows join it and commit or roll back with the
  // caller's other work.
  if (e.App->IsTransactional()) {
    QS_TRY(step(*e.App));
    registrar.kick();
    return qs::ok();
  }
  const qs::core::AppPtr previousApp = e.App;
  qs::Status result = previousApp->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    // The event is pointed at the transaction so that e.Next() inside step writes through it,
    // together with the delivery rows.
    e.App = qs::core::sharedApp(tx);
    return step(tx);
  });
  // The result is kept rather than returned at once so that the event gets its own app back on
  // failure as well as on success.
  e.App = previousApp;
  if (result) registrar.kick();
  return result;
}

// COALESCE turns NULL columns into an empty text or 0, so a row that has had no attempt yet loads
// with plain defaults.
qs::Result<DeliveryRow> loadDeliveryRow(qs::core::App& app, std::string_view id) {
  QS_ASSIGN_OR_RETURN(auto db, app.DB());
  QS_ASSIGN_OR_RETURN(
      auto r, db->NewQuery("SELECT id, deliveryId, subscriptionId, COALESCE(subscriptionRecordId, '') AS srid, "
                           "COALESCE(subscriptionSpecHash, '') AS spec, eventId, COALESCE(url, '') AS url, "
                           "COALESCE(payload, '') AS payload, COALESCE(payloadBytes, 0) AS pb, status, "
                           "COALESCE(attempts, 0) AS attempts, COALESCE(nextAttemptAt, '') AS nat, "
                           "COALESCE(leaseUntil, '') AS lease, COALESCE(deliveredAt, '') AS delivered, "
                           "COALESCE(responseStatus, 0) AS rs, COALESCE(responseBody, '') AS rb, "
                           "COALESCE(lastError, '') AS le FROM qs_webhook_deliveries WHERE id = {:id}")
                  .Bind("id", std::string(id))
                  .One());
  DeliveryRow row;
  row.id = r["id"].toText();
  row.deliveryId = r["deliveryId"].toText();
  row.subscriptionId = r["subscriptionId"].toText();
  row.subscriptionRecordId = r["srid"].toText();
  row.subscriptionSpecHash = r["spec"].toText();
  row.eventId = r["eventId"].toText();
  row.url = r["url"].toText();
  row.payload = r["payload"].toText();
  row.payloadBytes = r["pb"].toInt();
  row.status = r["status"].toText();
  row.attempts = r["attempts"].toInt();
  row.nextAttemptAt = r["nat"].toText();
  row.leaseUntil = r["lease"].toText();
  row.deliveredAt = r["delivered"].toText();
  row.responseStatus = r["rs"].toInt();
  row.responseBody = r["rb"].toText();
  row.lastError = r["le"].toText();
  return row;
}

// The condition is appended as SQL text, so its values belong in params. Its parameters must not
// reuse the names set below, such as status, lease or now, because those entries are overwritten.
qs::Result<int64_t> persistDeliveryResultWhere(qs::core::App& app, const DeliveryRow& row, std::string_view condition,
                                               qs::sqldb::Params params) {
  int64_t changed = 0;
  QS_TRY(app.RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto writer, tx.NonconcurrentDB());
    params["status"] = row.status;
    params["attempts"] = row.attempts;
    params["nat"] = row.nextAttemptAt;
    params["lease"] = row.leaseUntil;
    params["delivered"] = row.deliveredAt;
    params["rs"] = row.responseStatus;
    params["rb"] = cutText(row.responseBody, kMaxStoredAnswerBytes);
    params["le"] = cutDiagnostic(row.lastError);
    params["now"] = qs::types::NowDateTime().String();
    std::string sql =
        "UPDATE qs_webhook_deliveries SET status = {:status}, attempts = {:attempts}, nextAttemptAt = {:nat}, "
        "leaseUntil = {:lease}, deliveredAt = {:delivered}, responseStatus = {:rs}, responseBody = {:rb}, "
        "lastError = {:le}, updated = {:now} WHERE ";
    sql.append(condition);
    QS_ASSIGN_OR_RETURN(auto res, writer->NewQuery(sql).Bind(std::move(params)).Execute());
    changed = res.rowsAffected;
    // Capacity is released only if a row was really written. For a "dead" row of 500 payload bytes
    // the counters change by -1 and -500; when the condition matches no row they stay as they are.
    if (changed > 0 && terminalStatus(row.status)) {
      QS_TRY(adjustDeliveryCounters(tx, row.subscriptionId, -1, -row.payloadBytes, 0, 0));
    }
    return qs::ok();
  }));
  return changed;
}

// The condition tests the stored status, while row.status holds the new one. If the row has left
// "delivering" in the meantime, nothing is written and the result is 0.
qs::Result<int64_t> persistClaimedDeliveryResult(qs::core::App& app, const DeliveryRow& row) {
  return persistDeliveryResultWhere(app, row, "id = {:id} AND status = 'delivering'", {{"id", row.id}});
}

qs::Result<int64_t> persistDeliveryResult(qs::core::App& app, const DeliveryRow& row) {
  return persistDeliveryResultWhere(app, row, "id = {:id}", {{"id", row.id}});
}

}  // namespace tavix::appwebhook
