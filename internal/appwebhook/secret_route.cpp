// POST /api/tavix/webhooks/secret: a superuser sets or clears the secret of
// one declaration.

#include "framework/tools/sqldb/query.h"
#include "internal/appwebhook/collections.h"
#include "internal/appwebhook/delivery_transitions.h"
#include "internal/appwebhook/patterns.h"
#include "internal/appwebhook/routes.h"
#include "internal/appwebhook/secret_marks.h"
#include "internal/appwebhook/secrets.h"
#include "internal/appwebhook/verification.h"

namespace tavix::appwebhook {

namespace {

constexpr size_t kMaxSecretBytes = 4096;

const std::string* textMember(const qs::Any::Map& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->second.isString()) return nullptr;
  return &it->second.asString();
}

}  // namespace

qs::Status setWebhookSecret(qs::core::RequestEvent& e, Registrar& registrar) {
  qs::Any::Map body;
  const bool bound = e.BindBody(body).has_value();
  const std::string* id = bound ? textMember(body, "endpointId") : nullptr;
  if (!id || !validWebhookID(*id)) return webhookErr(e, 400, "bad-request", "A valid endpointId is required.");
  std::string secret;
  if (auto it = body.find("secret"); it != body.end() && !it->second.isNull()) {
    if (!it->second.isString()) return webhookErr(e, 400, "bad-request", "A valid endpointId is required.");
    secret = it->second.asString();
  }
  if (secret.size() > kMaxSecretBytes) {
    return webhookErr(e, 400, "secret-too-large", "Webhook secret exceeds 4096 bytes.");
  }

  qs::core::App& app = *e.App;
  auto hold = registrar.writeConfig();
  auto collection = app.FindCachedCollectionByNameOrId(kWebhooksCollection);
  auto row = collection ? app.FindFirstRecordByData(*collection, "endpointId", qs::Any(*id))
                        : qs::Result<qs::core::RecordPtr>(std::unexpected(collection.error()));
  if (!row) {
    if (qs::is(row.error(), qs::sqldb::ErrNoRows)) return webhookErr(e, 404, "not-found", "No such webhook endpoint.");
    return webhookErr(e, 503, "secret-write-failed", "Webhook secret could not be stored.");
  }
  const std::string provider = (*row)->GetString("provider");
  if (auto st = validateWebhookSecret(provider, secret); !st) {
    return webhookErr(e, 400, "invalid-secret", st.error().message());
  }
  const sealkey::Keys keys = sealkey::keysOf(app);
  auto sealed = sealWebhookSecret(keys, secret);
  if (!sealed) return webhookErr(e, 503, "secret-write-failed", "Webhook secret could not be encrypted.");
  auto fingerprint = fingerprintWebhookSecret(keys, secret);
  if (!fingerprint) return webhookErr(e, 503, "secret-write-failed", "Webhook secret could not be fingerprinted.");

  registrar.suppressHooks.store(true);
  StoredRow stored;
  auto st = app.RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    // Its save checks the secret against the endpoint's marks (a released
    // one is refused) and releases the receipts a new one replaces.
    QS_ASSIGN_OR_RETURN(auto fresh, tx.FindRecordById(kWebhooksCollection, (*row)->Id));
    fresh->Set("secret", qs::Any(*sealed));
    fresh->Set("secretConfigured", qs::Any(!secret.empty()));
    if (!fingerprint->empty()) fresh->Set("secretFingerprint", qs::Any(*fingerprint));
    QS_TRY(tx.Save(fresh));
    stored = storedRowOf(*fresh);
    return qs::ok();
  });
  registrar.suppressHooks.store(false);
  if (!st && qs::is(st.error(), ErrSecretReleased)) {
    return webhookErr(e, 400, "invalid-secret", ErrSecretReleased.text);
  }
  if (!st) return webhookErr(e, 503, "secret-write-failed", "Webhook secret could not be stored.");
  if (auto rs = registrar.reconcile(app); !rs) {
    app.Logger().Warn("appwebhook: subscription reload failed", {{"err", rs.error()}});
  }
  if (stored.Direction == "outbound") {
    if (!secret.empty()) {
      if (auto rs = resumeGenerationDeliveries(app, stored); !rs) {
        app.Logger().Warn("appwebhook: paused delivery resume failed", {{"err", rs.error()}});
      }
    } else if (auto ps = pauseSubscriptionDeliveries(app, stored, "Signing secret is not configured."); !ps) {
      return webhookErr(e, 503, "secret-write-failed", "Queued deliveries could not be paused.");
    }
  }
  registrar.kick();
  return e.NoContent(204);
}

}  // namespace tavix::appwebhook
