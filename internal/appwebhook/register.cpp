// The package entry: its hooks, its routes and the product error body.

#include <cstdlib>

#include "framework/apis/guards.h"
#include "framework/core/base_app.h"
#include "framework/tools/json/json.h"
#include "internal/appwebhook/appwebhook.h"
#include "internal/appwebhook/collections.h"
#include "internal/appwebhook/limits.h"
#include "internal/appwebhook/endpoint.h"
#include "internal/appwebhook/maintenance.h"
#include "internal/appwebhook/outbox.h"
#include "internal/appwebhook/past_declarations.h"
#include "internal/appwebhook/registrar.h"
#include "internal/appwebhook/routes.h"
#include "internal/appwebhook/secret_marks.h"
#include "internal/appwebhook/secrets.h"
#include "internal/sealkey/sealkey.h"
#include "internal/producterror/producterror.h"

namespace tavix::appwebhook {

namespace {

bool envIsOne(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

// Whether an updated row changed what it declares (bookkeeping fields such
// as the last-received breadcrumb do not count).
bool webhookDeclarationChanged(const qs::core::RecordPtr& record) {
  if (!record) return true;
  auto original = record->Original();
  if (!original || original->LastSavedPK().empty()) return true;
  for (const char* field : {"endpointId", "direction", "name", "enabled", "provider", "config", "specHash", "secret",
                            "secretConfigured", "secretFingerprint"}) {
    if (!qs::core::areValuesEqual(record->GetRaw(field), original->GetRaw(field))) return true;
  }
  return false;
}

// The stored secret the row's endpoint verified with before this save, and
// whether the save sets the endpoint a secret it must check. A row that
// turns inbound, or moves to another endpoint id, brings its secret to an
// endpoint that never verified with it: it is checked as newly set there.
struct SecretWrite {
  std::string previous;
  bool check = false;
};
SecretWrite secretWriteOf(const qs::core::Record& record, const std::string& stored) {
  const auto original = record.Original();
  if (!original || record.IsNew()) return {"", !stored.empty()};
  const bool moved = original->GetString("endpointId") != record.GetString("endpointId") ||
                     original->GetString("direction") != "inbound";
  if (moved) return {"", !stored.empty()};
  std::string previous = original->GetString("secret");
  const bool check = previous != stored;
  return {std::move(previous), check};
}

// Every write of a row's secret, whatever the path (the secret route, a
// reconcile, a superuser editing the row through the record API): a secret
// in another form is sealed before it is stored, and a changed secret of an
// inbound endpoint goes through its marks in the transaction of the save,
// so a released secret is never stored again and the receipts it releases
// go with the write or not at all.
qs::Status guardWrittenSecret(qs::core::RecordEvent& e) {
  if (!e.Record) return e.Next();
  const sealkey::Keys keys = sealkey::keysOf(*e.App);
  const std::string stored = e.Record->GetString("secret");
  if (!stored.empty() && !stored.starts_with(kSealedPrefix)) {
    QS_ASSIGN_OR_RETURN(auto secret, openWebhookSecret(keys, stored));
    QS_ASSIGN_OR_RETURN(auto sealed, sealWebhookSecret(keys, secret));
    QS_ASSIGN_OR_RETURN(auto fingerprint, fingerprintWebhookSecret(keys, secret));
    e.Record->Set("secret", qs::Any(sealed));
    e.Record->Set("secretFingerprint", qs::Any(fingerprint));
  }
  if (e.Record->GetString("direction") != "inbound") return e.Next();
  const SecretWrite write = secretWriteOf(*e.Record, stored);
  if (!write.check) return e.Next();
  QS_ASSIGN_OR_RETURN(const std::string secret, openWebhookSecret(keys, stored));
  const std::string endpointID = e.Record->GetString("endpointId");
  return inWriteTransaction(e, [&](qs::core::App& tx) -> qs::Status {
    QS_TRY(recordSecretChange(tx, keys, endpointID, write.previous, secret));
    return e.Next();
  });
}

// Each stored endpoint that would answer every delivery as a temporary
// failure, named in the log, so an upgrade that left one behind is seen
// before its senders give up.
void reportUnloadableEndpoints(qs::core::App& app) {
  auto found = unloadableEndpoints(app);
  if (!found) {
    app.Logger().Warn("appwebhook: stored endpoints could not be checked", {{"err", found.error()}});
    return;
  }
  for (const auto& e : *found) {
    app.Logger().Error("appwebhook: stored endpoint cannot be loaded; its deliveries are refused until it is declared "
                       "again",
                       {{"endpointId", e.id}, {"err", e.error}});
  }
}

void reload(Registrar& registrar, qs::core::App& app) {
  if (auto st = registrar.reconcile(app); !st) {
    app.Logger().Warn("appwebhook: subscription reload failed", {{"err", st.error()}});
  }
}

}  // namespace

qs::Status writeJSONText(qs::core::RequestEvent& e, int status, std::string text) {
  text.push_back('\n');
  return e.Blob(status, "application/json", text);
}

qs::Status webhookErr(qs::core::RequestEvent& e, int status, std::string_view code, std::string_view message) {
  return writeJSONText(e, status, producterror::errorBody(code, message));
}

void registerRoutes(qs::core::ServeEvent& e, const std::shared_ptr<Registrar>& registrar) {
  auto& router = *e.Router;
  router.POST("/api/tavix/webhooks/{id}",
              [registrar](qs::core::RequestEvent& ev) { return receiveWebhook(ev, *registrar); });
  registerReconcileRoute(router, registrar);
  registerReplayRoute(router, registrar);
  router
      .POST("/api/tavix/webhooks/secret",
            [registrar](qs::core::RequestEvent& ev) { return setWebhookSecret(ev, *registrar); })
      .Bind(qs::apis::RequireSuperuserAuth());
}

void bindSecretWrites(qs::core::App& app) {
  app.OnRecordCreate({kWebhooksCollection}).BindFunc(guardWrittenSecret);
  app.OnRecordUpdate({kWebhooksCollection}).BindFunc(guardWrittenSecret);
}

void Register(qs::core::App& app) {
  if (envIsOne("TAVIX_CONTROL") || envIsOne("TAVIX_BACKUP_ONLY")) return;
  auto registrar = newRegistrar(app);
  // An archive whose start would fail on these is refused before a restore.
  sealkey::checkSealedColumnInArchives({kWebhooksCollection, "secret", "endpointId", "webhook secret of endpoint"});
  sealkey::checkSealedColumnInArchives(
      {kSecretMarksCollection, "markKey", "endpointId", "webhook secret mark of endpoint"});

  app.OnBootstrap().BindFunc([](qs::core::BootstrapEvent& e) -> qs::Status {
    QS_TRY(e.Next());
    if (auto st = ensureCollections(*e.App); !st) {
      return qs::fail(qs::Error::wrap("appwebhook: ensure managed collections", st.error()));
    }
    if (auto st = migrateWebhookSecrets(*e.App); !st) {
      return qs::fail(qs::Error::wrap("appwebhook: migrate webhook secrets", st.error()));
    }
    return qs::ok();
  });
  app.OnServe().BindFunc([registrar](qs::core::ServeEvent& e) -> qs::Status {
    reportUnloadableEndpoints(*e.App);
    reload(*registrar, *e.App);
    if (!migrationFenced(*e.App)) {
      if (auto st = registrar->finalizeRetiredDeliveries(*e.App); !st) {
        e.App->Logger().Warn("appwebhook: retired delivery startup finalization failed", {{"err", st.error()}});
      }
    }
    registrar->start();
    if (e.Router) registerRoutes(e, registrar);
    return e.Next();
  });
  app.OnTerminate().BindFunc([registrar](qs::core::TerminateEvent& e) -> qs::Status {
    registrar->stop();
    return e.Next();
  });
  app.OnRecordAfterCreateSuccess({kWebhooksCollection}).BindFunc([registrar](qs::core::RecordEvent& e) -> qs::Status {
    if (!registrar->suppressHooks.load()) {
      reload(*registrar, *e.App);
      registrar->kick();
    }
    return e.Next();
  });
  app.OnRecordAfterUpdateSuccess({kWebhooksCollection}).BindFunc([registrar](qs::core::RecordEvent& e) -> qs::Status {
    if (!registrar->suppressHooks.load() && webhookDeclarationChanged(e.Record)) {
      reload(*registrar, *e.App);
      registrar->kick();
    }
    return e.Next();
  });
  app.OnRecordAfterDeleteSuccess({kWebhooksCollection}).BindFunc([registrar](qs::core::RecordEvent& e) -> qs::Status {
    if (!registrar->suppressHooks.load()) reload(*registrar, *e.App);
    return e.Next();
  });
  bindSecretWrites(app);
  bindDeclarationHistory(app);
  // The outbox: every collection's record writes, with their delivery rows
  // in the same transaction.
  app.OnRecordCreateExecute().BindFunc(
      [registrar](qs::core::RecordEvent& e) { return runWithOutbox(*registrar, "create", e); });
  app.OnRecordUpdateExecute().BindFunc(
      [registrar](qs::core::RecordEvent& e) { return runWithOutbox(*registrar, "update", e); });
  app.OnRecordDeleteExecute().BindFunc(
      [registrar](qs::core::RecordEvent& e) { return runWithOutbox(*registrar, "delete", e); });
}

}  // namespace tavix::appwebhook
