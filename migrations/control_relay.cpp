// The control-plane migrations of the relay and sync collections.

#include "migrations/control_steps.h"

namespace tavix::migrations {
namespace {

// Kept as an optional so that it can be assigned straight to a collection's rules, where an unset
// optional and a rule text mean different things.
const std::optional<std::string> kRelayRule = std::string(control::kRelayServiceRule);

// Creates webhooks, events and devices, each holding a required account. No access rules are set
// here; relayServiceAuthUp in control_services.cpp gives these collections the relay service rule
// later.
qs::Status relayUp(App& app) {
  QS_TRY(createIfAbsent(app, "relay_webhooks",
                        {{"account", kTextReq},
                         {"name", kText},
                         {"provider", kText},
                         {"signingSecret", kText},
                         {"enabled", kBool},
                         {"created", kCreated},
                         {"updated", kUpdated}},
                        [](Collection& c) { c.AddIndex("idx_relay_webhooks_account", false, "account", ""); }));
  // The idempotency key is optional and not yet unique at this step; relayEventDedupeUp adds that
  // constraint.
  QS_TRY(createIfAbsent(app, "relay_events",
                        {{"account", kTextReq},
                         {"webhookId", kText},
                         {"provider", kText},
                         {"payload", R"("type":"json","maxSize":2000000)"},
                         {"idempotencyKey", kText},
                         {"acked", kBool},
                         {"expiresAt", kDate},
                         {"created", kCreated},
                         {"updated", kUpdated}},
                        [](Collection& c) {
                          // Serves the search for one account's events that are still
                          // unacknowledged.
                          c.AddIndex("idx_relay_events_acct_acked", false, "account, acked", "");
                          c.AddIndex("idx_relay_events_created", false, "created", "");
                        }));
  // A device id is unique within its account only, so the same id may appear under two accounts.
  // Registering a device again has to update its row.
  return createIfAbsent(app, "relay_devices",
                        {{"account", kTextReq},
                         {"deviceId", kTextReq},
                         {"platform", kText},
                         {"pushToken", kText},
                         {"label", kText},
                         {"created", kCreated},
                         {"updated", kUpdated}},
                        [](Collection& c) { c.AddIndex("idx_relay_devices_acct_dev", true, "account, deviceId", ""); });
}

// Adds trust details to existing devices and creates the enrolments through which devices join.
// The secrets and codes of an enrolment have fields for their hashes, while deviceToken has a
// field of its own.
qs::Status relayTrustUp(App& app) {
  // Missing devices are passed over, and the enrolments collection is still created.
  if (auto devices = control::findCollectionOrNull(app, "relay_devices")) {
    QS_TRY(ensureFields(*devices, {{"kind", kText},
                                   {"status", kText},
                                   {"tokenHash", kText},
                                   {"approvedBy", kText},
                                   {"lastSeenAt", kDate}}));
    // The added fields exist only on the collection object until this save. If it fails, the
    // enrolments are not created.
    QS_TRY(app.Save(devices));
  }
  return createIfAbsent(app, "relay_enrollments",
                        {{"account", kTextReq},
                         {"status", kText},
                         {"secretHash", kText},
                         {"codeHash", kText},
                         {"claimSecretHash", kText},
                         {"kind", kText},
                         {"platform", kText},
                         {"label", kText},
                         {"deviceId", kText},
                         {"deviceToken", kText},
                         {"expiresAt", kDate},
                         {"created", kCreated},
                         {"updated", kUpdated}},
                        [](Collection& c) {
                          c.AddIndex("idx_relay_enroll_account", false, "account", "");
                          c.AddIndex("idx_relay_enroll_created", false, "created", "");
                        });
}

// Undoes relayTrustUp in reverse: enrolments are deleted first, then the added device fields. The
// device rows remain but lose the values held in those fields.
qs::Status relayTrustDown(App& app) {
  QS_TRY(deleteWhenFound(app, {"relay_enrollments"}));
  auto devices = control::findCollectionOrNull(app, "relay_devices");
  if (!devices) return qs::ok();
  control::removeFields(*devices, {"kind", "status", "tokenHash", "approvedBy", "lastSeenAt"});
  return app.Save(devices);
}

// Adds indexes for replaying and expiring rows. Both collections must exist, so relayUp and
// relayTrustUp have to come first. The three event indexes are collected on the object and written
// by one save.
qs::Status retentionIndexesUp(App& app) {
  QS_ASSIGN_OR_RETURN(CollectionPtr events, mustFind(app, "relay_events"));
  // Account and acked are compared for equality, so they lead; the expiry range and creation time
  // follow. With expiresAt in front, a search for one account would have to pass over the events
  // of others.
  events->AddIndex("idx_relay_events_replay", false, "account, acked, expiresAt, created", "");
  // Finding expired events across all accounts needs expiresAt as the leading column, which the
  // replay index does not offer.
  events->AddIndex("idx_relay_events_expiry", false, "expiresAt", "");
  // Finds acknowledged events by the time of their last change.
  events->AddIndex("idx_relay_events_acked_updated", false, "acked, updated", "");
  QS_TRY(app.Save(events));
  QS_ASSIGN_OR_RETURN(CollectionPtr enrollments, mustFind(app, "relay_enrollments"));
  enrollments->AddIndex("idx_relay_enroll_expiry", false, "expiresAt", "");
  return app.Save(enrollments);
}

// Gives four collections an optional integrity text. Rows already stored have no such value, so
// the field is not required here, while the collections made later in this file require it from
// the start.
qs::Status relayIntegrityUp(App& app) {
  for (auto name : {"relay_webhooks", "relay_events", "relay_devices", "relay_enrollments"}) {
    QS_ASSIGN_OR_RETURN(CollectionPtr c, mustFind(app, name));
    QS_ASSIGN_OR_RETURN(bool added, control::ensureField(*c, "integrity", kText));
    // Saved only when the field was really added, so a rerun writes nothing. An error on one
    // collection ends the loop before the next.
    if (added) QS_TRY(app.Save(c));
  }
  return qs::ok();
}

qs::Status relayEventDedupeUp(App& app) {
  QS_ASSIGN_OR_RETURN(CollectionPtr events, mustFind(app, "relay_events"));
  // The same key is refused twice for one webhook of one account: after (a1, w1, "k7"), a second
  // such event fails, but (a1, w2, "k7") is accepted. Events without a key stay outside the index,
  // or the second of them would clash. The index can be built only if the stored rows already obey
  // it.
  events->AddIndex("idx_relay_events_idempotency", true, "account, webhookId, idempotencyKey", "idempotencyKey != ''");
  return app.Save(events);
}

// Devices and enrolments change only through the compare-and-swap routes
// of the relay service API from here on.
qs::Status lockRelaySecurityUpdates(App& app) {
  for (auto name : {"relay_devices", "relay_enrollments"}) {
    QS_ASSIGN_OR_RETURN(CollectionPtr c, mustFind(app, name));
    // Clearing the optional removes the update rule and leaves the other rules alone.
    // relayServiceAuthUp sets the rules of these same collections, so this step must run after it
    // or the rule would come back.
    c->UpdateRule.reset();
    QS_TRY(app.Save(c));
  }
  return qs::ok();
}

// A grant links one phone to one computer within an account. It has no updated field, and its
// update rule is cleared, so a grant is created or deleted through the rules but not edited.
qs::Status deviceGrantsUp(App& app) {
  return createIfAbsent(app, "relay_device_grants",
                        {{"account", kTextReq},
                         {"phoneDeviceId", kTextReq},
                         {"computerDeviceId", kTextReq},
                         {"approvedBy", kText},
                         {"integrity", kTextReq},
                         {"created", kCreated}},
                        [](Collection& c) {
                          // The pair can be granted once per account; the same phone may still be
                          // linked to other computers, and the same computer to other phones.
                          c.AddIndex("idx_relay_grant_pair", true, "account, phoneDeviceId, computerDeviceId", "");
                          c.AddIndex("idx_relay_grant_phone", false, "account, phoneDeviceId", "");
                          // The computer comes last in the unique index, so a search by computer
                          // needs its own index.
                          c.AddIndex("idx_relay_grant_computer", false, "account, computerDeviceId", "");
                          control::setRecordRules(c, kRelayRule);
                          // Must follow setRecordRules, which works on the record rules as a
                          // group; clearing first could be overwritten by it.
                          c.UpdateRule.reset();
                        });
}

// Adds one flag to the devices. The helper tells whether the field was new, and an existing field
// ends the step without a save.
qs::Status presenceAlertsUp(App& app) {
  QS_ASSIGN_OR_RETURN(CollectionPtr devices, mustFind(app, "relay_devices"));
  QS_ASSIGN_OR_RETURN(bool added, control::ensureField(*devices, "presenceAlerts", kBool));
  if (!added) return qs::ok();
  return app.Save(devices);
}

// Sets list, view and create only. Update and delete keep the state of the new collection, unlike
// in deviceGrantsUp, which starts from setRecordRules. Both sync collections share this, so a
// change here affects the two alike.
void syncRules(Collection& c) {
  c.ListRule = kRelayRule;
  c.ViewRule = kRelayRule;
  c.CreateRule = kRelayRule;
}

// Creates a workspace row, holding the current head, and a separate row for each version. The
// version row carries an objectKey and a size rather than a field for the content itself.
qs::Status morvaneSyncUp(App& app) {
  QS_TRY(createIfAbsent(app, "morvane_sync_workspaces",
                        {{"account", kTextReq},
                         {"headVersion", kText},
                         {"headDigest", kText},
                         {"executorDeviceId", kText},
                         {"integrity", kTextReq},
                         {"created", kCreated},
                         {"updated", kUpdated}},
                        [](Collection& c) {
                          // One workspace per account: a second insert for the same account is
                          // refused.
                          c.AddIndex("idx_morvane_sync_workspaces_account", true, "account", "");
                          syncRules(c);
                        }));
  return createIfAbsent(app, "morvane_sync_versions",
                        {{"account", kTextReq},
                         {"workspace", kTextReq},
                         {"digest", kTextReq},
                         {"parentDigest", kText},
                         {"objectKey", kTextReq},
                         {"size", kIntMin0},
                         {"authorDeviceId", kTextReq},
                         {"integrity", kTextReq},
                         {"created", kCreated}},
                        [](Collection& c) {
                          // A digest appears once within a workspace, so storing the same version
                          // again is refused, though another workspace may hold an equal digest.
                          // parentDigest is optional, which leaves room for a first version
                          // without a parent.
                          c.AddIndex("idx_morvane_sync_versions_workspace_digest", true, "workspace, digest", "");
                          c.AddIndex("idx_morvane_sync_versions_account_created", false, "account, created", "");
                          syncRules(c);
                        });
}

// Loads all rows and deletes them one at a time through the app. The first failure is returned,
// with the later rows not yet deleted.
qs::Status clearEnrollments(App& app, const CollectionPtr& enrollments) {
  QS_ASSIGN_OR_RETURN(auto rows, app.FindAllRecords(enrollments));
  for (const auto& row : rows) QS_TRY(app.Delete(row));
  return qs::ok();
}

// Empties the enrolments before adding the key fields, because rows begun under the earlier layout
// would have no values for them. Enrolments under way must be started again; the rows in
// relay_devices are not touched.
qs::Status workspaceKeyEnrollmentUp(App& app) {
  QS_ASSIGN_OR_RETURN(CollectionPtr enrollments, mustFind(app, "relay_enrollments"));
  QS_TRY(clearEnrollments(app, enrollments));
  QS_TRY(ensureFields(*enrollments, {{"creatorDeviceId", kText},
                                     {"intendedKind", kText},
                                     {"workspacePublicKey", kText},
                                     {"workspaceProof", kText},
                                     {"workspaceKeyEnvelope", kText}}));
  return app.Save(enrollments);
}

// Clears the enrolments here too, since rows that depend on the key fields would be incomplete
// without them. Unlike relayTrustDown, this step fails when the collection is missing.
qs::Status workspaceKeyEnrollmentDown(App& app) {
  QS_ASSIGN_OR_RETURN(CollectionPtr enrollments, mustFind(app, "relay_enrollments"));
  QS_TRY(clearEnrollments(app, enrollments));
  control::removeFields(*enrollments, {"creatorDeviceId", "intendedKind", "workspacePublicKey", "workspaceProof",
                                       "workspaceKeyEnvelope"});
  return app.Save(enrollments);
}

// Static initialisation registers the steps in this order, and a false result stops the rest.
// Steps given no down function change indexes, fields or rules, or create the device grants.
[[maybe_unused]] const bool registered =
    registerControlMigration("1700001600_control_relay", relayUp,
                             [](App& app) {
                               // relay_enrollments is not listed, because relayTrustDown deletes
                               // it.
                               return deleteWhenFound(app, {"relay_devices", "relay_events", "relay_webhooks"});
                             }) &&
    registerControlMigration("1700001800_control_relay_trust", relayTrustUp, relayTrustDown) &&
    registerControlMigration("1700002600_control_relay_retention_indexes", retentionIndexesUp) &&
    registerControlMigration("1700003100_control_relay_integrity", relayIntegrityUp) &&
    registerControlMigration("1700003400_control_relay_event_dedupe", relayEventDedupeUp) &&
    registerControlMigration("1700003600_control_relay_cas", lockRelaySecurityUpdates) &&
    registerControlMigration("1700003800_control_relay_device_grants", deviceGrantsUp) &&
    registerControlMigration("1700003900_control_relay_presence_alerts", presenceAlertsUp) &&
    registerControlMigration("1700004800_control_morvane_sync", morvaneSyncUp,
                             [](App& app) {
                               // Versions are deleted before the workspaces they name.
                               return deleteWhenFound(app, {"morvane_sync_versions", "morvane_sync_workspaces"});
                             }) &&
    registerControlMigration("1700004900_control_relay_workspace_key_enrollment", workspaceKeyEnrollmentUp,
                             workspaceKeyEnrollmentDown);

}  // namespace
}  // namespace tavix::migrations
