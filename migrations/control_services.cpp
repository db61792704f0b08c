// The control-plane migrations of the service identities: the relay
// service's and the fleet daemon's auth collections, their sign-in rate
// limits, reserved ids and login alerts.

#include "migrations/control_steps.h"

namespace tavix::migrations {
namespace {

// The collections opened to the relay service by relayServiceAuthUp and closed again by its down
// step. Sharing one list keeps the two in step.
constexpr std::string_view kRelayCollections[] = {"relay_webhooks", "relay_events", "relay_devices",
                                                  "relay_enrollments"};

// Switches rate limiting on and adds the service's sign-in rule; saves
// only when either changed the settings.
qs::Status ensureServiceSignInLimit(App& app, std::string_view label) {
  auto settings = app.Settings();
  // The old state has to be read before the next line overwrites it. With limiting off and the
  // rule already present, switched is true and the settings are still saved; with limiting on and
  // the rule present, nothing is written.
  const bool switched = !settings->RateLimits.Enabled;
  settings->RateLimits.Enabled = true;
  const bool appended = control::appendRateLimitRule(settings->RateLimits, label, "", 60, 5);
  if (!switched && !appended) return qs::ok();
  return app.Save(settings);
}

// Takes away only the rules with this label. Rate limiting itself stays on, as no record is kept
// of whether it was off before.
qs::Status removeServiceSignInLimit(App& app, std::string_view label) {
  auto settings = app.Settings();
  control::removeRateLimitRules(settings->RateLimits, label);
  return app.Save(settings);
}

// Creates the service's sign-in collection, limits its sign-ins, then opens the four relay
// collections to it. Those must exist already, so both relayUp and relayTrustUp come first; a
// missing one fails the step.
qs::Status relayServiceAuthUp(App& app) {
  // An existing collection is kept with its own rules and alert setting; only a new one gets the
  // values below.
  if (!control::findCollectionOrNull(app, "relay_services")) {
    auto relay = qs::core::NewAuthCollection("relay_services", std::string(control::kRelayServicesId));
    relay->AuthRule = std::string("verified = true");
    relay->AuthAlert.Enabled = false;
    // With no rule set, the service accounts themselves are not opened to ordinary API callers.
    // Signing in is governed separately by AuthRule.
    control::setRecordRules(*relay, std::nullopt);
    QS_TRY(app.Save(relay));
  }
  QS_TRY(ensureServiceSignInLimit(app, "relay_services:authWithPassword"));
  for (auto name : kRelayCollections) {
    QS_ASSIGN_OR_RETURN(CollectionPtr c, mustFind(app, name));
    control::setRecordRules(*c, std::string(control::kRelayServiceRule));
    QS_TRY(app.Save(c));
  }
  QS_ASSIGN_OR_RETURN(CollectionPtr users, mustFind(app, "users"));
  users->ListRule = std::string(control::kOwnOrAdminRule);
  users->ViewRule = std::string(control::kOwnOrAdminRule);
  return app.Save(users);
}

// Closes the relay collections before deleting the service's own collection. Missing collections
// are skipped, so the step also works on a partly undone database.
qs::Status relayServiceAuthDown(App& app) {
  if (auto users = control::findCollectionOrNull(app, "users")) {
    // The same own-or-admin rules as in the up step, so undoing it does not change who may read
    // users.
    users->ListRule = std::string(control::kOwnOrAdminRule);
    users->ViewRule = std::string(control::kOwnOrAdminRule);
    QS_TRY(app.Save(users));
  }
  QS_TRY(removeServiceSignInLimit(app, "relay_services:authWithPassword"));
  for (auto name : kRelayCollections) {
    if (auto c = control::findCollectionOrNull(app, name)) {
      // Clears the rules as a group, including those that later steps may have adjusted.
      control::setRecordRules(*c, std::nullopt);
      QS_TRY(app.Save(c));
    }
  }
  return deleteWhenFound(app, {"relay_services"});
}

// The scope and box fields, the one-worker-per-box index and the scope
// rule of `tavixd_services`.
qs::Status applyTavixdScopes(Collection& c) {
  QS_TRY(control::ensureField(c, "scope", R"("type":"select","values":["router","worker"],"maxSelect":1,"required":true)"));
  QS_TRY(control::ensureField(c, "boxId", kText));
  // Two workers for box "b1" clash, while routers and workers without a box are left out of the
  // index and may be many.
  c.AddIndex("idx_tavixd_services_worker_box", true, "boxId", "scope = 'worker' AND boxId != ''");
  c.AuthRule = std::string(control::kTavixdScopeRule);
  return qs::ok();
}

// Works for a new and an existing collection alike: a new one is only built in memory, then both
// get the scopes, alert setting and rules before a single save.
qs::Status tavixdServiceAuthUp(App& app) {
  CollectionPtr tavixd = control::findCollectionOrNull(app, "tavixd_services");
  if (!tavixd) tavixd = qs::core::NewAuthCollection("tavixd_services", std::string(control::kTavixdServicesId));
  QS_TRY(applyTavixdScopes(*tavixd));
  tavixd->AuthAlert.Enabled = false;
  control::setRecordRules(*tavixd, std::nullopt);
  QS_TRY(app.Save(tavixd));
  return ensureServiceSignInLimit(app, "tavixd_services:authWithPassword");
}

qs::Status tavixdServiceAuthDown(App& app) {
  QS_TRY(removeServiceSignInLimit(app, "tavixd_services:authWithPassword"));
  return deleteWhenFound(app, {"tavixd_services"});
}

// Brings a collection that already exists up to the scoped layout, with the same helper that
// tavixdServiceAuthUp uses, so the two cannot drift apart.
qs::Status tavixdServiceScopesUp(App& app) {
  QS_ASSIGN_OR_RETURN(CollectionPtr tavixd, mustFind(app, "tavixd_services"));
  QS_TRY(applyTavixdScopes(*tavixd));
  return app.Save(tavixd);
}

qs::Status tavixdServiceScopesDown(App& app) {
  auto tavixd = control::findCollectionOrNull(app, "tavixd_services");
  if (!tavixd) return qs::ok();
  control::removeFields(*tavixd, {"scope", "boxId"});
  // The index names both removed fields, so it has to leave in the same save as they do.
  tavixd->RemoveIndex("idx_tavixd_services_worker_box");
  // The scope rule goes as well, and a verified account is again all that sign-in asks for.
  tavixd->AuthRule = std::string("verified = true");
  return app.Save(tavixd);
}

qs::Status serviceAuthAlertOffUp(App& app) {
  for (auto name : {"tavixd_services", "relay_services"}) {
    auto c = control::findCollectionOrNull(app, name);
    // Skips a collection that is missing, is not an auth collection or already has alerts off, so
    // only a real change is saved. The null test must stay first, as the others dereference the
    // pointer.
    if (!c || !c->IsAuth() || !c->AuthAlert.Enabled) continue;
    c->AuthAlert.Enabled = false;
    QS_TRY(app.Save(c));
  }
  return qs::ok();
}

// Steps are registered in this order at static initialisation until one returns false. The two
// collection id steps pass the same id constants that the up steps give to newly created
// collections, and they have no down function.
[[maybe_unused]] const bool registered =
    registerControlMigration("1700002400_control_relay_service_auth", relayServiceAuthUp, relayServiceAuthDown) &&
    registerControlMigration("1700002700_control_tavixd_service_auth", tavixdServiceAuthUp, tavixdServiceAuthDown) &&
    registerControlMigration("1700002900_control_tavixd_service_scopes", tavixdServiceScopesUp,
                             tavixdServiceScopesDown) &&
    registerControlMigration("1700003300_control_tavixd_service_collection_id",
                             [](App& app) {
                               return control::normalizeControlAuthCollectionID(app, "tavixd_services",
                                                                                control::kTavixdServicesId);
                             }) &&
    registerControlMigration("1700003500_control_relay_service_collection_id",
                             [](App& app) {
                               return control::normalizeControlAuthCollectionID(app, "relay_services",
                                                                                control::kRelayServicesId);
                             }) &&
    registerControlMigration("1700005000_control_service_auth_alert_off", serviceAuthAlertOffUp);

}  // namespace
}  // namespace tavix::migrations
