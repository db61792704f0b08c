/*
 * Moves the queued deliveries of one subscription between states with single UPDATE statements.
 * The stored row is compared with the new declaration: if direction, provider and spec hash agree,
 * the deliveries are paused or resumed, and otherwise they are released for a recheck. The caller
 * must pass the row as it was before the new declaration is written, since the choice rests on the
 * old values.
 */
#include "internal/appwebhook/delivery_transitions.h"

#include "framework/tools/types/date_time.h"
#include "internal/appwebhook/limits.h"

namespace tavix::appwebhook {

namespace {


// Adds the one timestamp that a statement may use in several places, so they all agree. A
// statement that matches no delivery still counts as success.
qs::Status run(qs::core::App& app, const char* sql, qs::sqldb::Params params) {
  QS_ASSIGN_OR_RETURN(auto writer, app.NonconcurrentDB());
  params["now"] = qs::types::NowDateTime().String();
  QS_TRY(writer->NewQuery(sql).Bind(std::move(params)).Execute());
  return qs::ok();
}

}  // namespace

StoredRow storedRowOf(const qs::core::Record& r) {
  return StoredRow{r.Id,
                   r.GetString("endpointId"),
                   r.GetString("direction"),
                   r.GetString("provider"),
                   r.GetString("specHash"),
                   r.GetBool("secretConfigured")};
}

// Ignores the spec hash, so deliveries queued under earlier declarations are released too. Those
// without a subscription record id are matched by the endpoint id instead.
qs::Status releaseSubscriptionDeliveriesForRecheck(qs::core::App& app, const StoredRow& row) {
  return run(app,
             "UPDATE qs_webhook_deliveries SET status = 'pending', lastError = '', nextAttemptAt = {:now}, "
             "leaseUntil = '', updated = {:now} WHERE status IN ('paused','delivering') AND "
             "(subscriptionRecordId = {:rid} OR (COALESCE(subscriptionRecordId, '') = '' AND subscriptionId = {:sid}))",
             {{"rid", row.RecordID}, {"sid", row.EndpointID}});
}

// Only deliveries of the row's own spec hash are paused. Those in flight are included and lose
// their lease.
qs::Status pauseSubscriptionDeliveries(qs::core::App& app, const StoredRow& row, std::string_view message) {
  const std::string msg = cutDiagnostic(message);
  return run(app,
             "UPDATE qs_webhook_deliveries SET status = 'paused', lastError = {:msg}, nextAttemptAt = '', "
             "leaseUntil = '', updated = {:now} WHERE status IN ('pending','retrying','delivering') AND "
             "subscriptionRecordId = {:rid} AND subscriptionSpecHash = {:spec}",
             {{"msg", msg}, {"rid", row.RecordID}, {"spec", row.SpecHash}});
}

// Touches paused rows only, so a delivery in flight keeps its lease. Setting the next attempt to
// now makes the resumed ones due at once.
qs::Status resumeGenerationDeliveries(qs::core::App& app, const StoredRow& row) {
  return run(app,
             "UPDATE qs_webhook_deliveries SET status = 'pending', lastError = '', nextAttemptAt = {:now}, "
             "leaseUntil = '', updated = {:now} WHERE status = 'paused' AND subscriptionRecordId = {:rid} AND "
             "subscriptionSpecHash = {:spec}",
             {{"rid", row.RecordID}, {"spec", row.SpecHash}});
}

qs::Status transitionDeliveriesForDefinition(qs::core::App& app, const StoredRow& row, std::string_view direction,
                                             std::string_view provider, std::string_view specHash, bool enabled) {
  if (direction == "outbound" && row.Direction == "outbound" && row.Provider == provider &&
      row.SpecHash == specHash) {
    if (!enabled) return pauseSubscriptionDeliveries(app, row, "Subscription is disabled.");
    // Enabled but without a secret: paused deliveries stay paused until a later call finds one
    // configured.
    if (!row.SecretConfigured) return qs::ok();
    return resumeGenerationDeliveries(app, row);
  }
  return releaseSubscriptionDeliveriesForRecheck(app, row);
}

}  // namespace tavix::appwebhook
