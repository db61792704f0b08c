/*
 * Keeps webhook signing secrets encrypted in the store and opens them for relay identities as
 * records are enriched for an answer. Creates and updates pass through one sealing hook, and the
 * bootstrap conversion brings rows already stored into the same form. The prefix on a stored value
 * is what these paths share: it tells sealed from plain, so it is tested before a value is sealed
 * or opened. Keys are obtained from the app through sealkey each time, and a failure to seal stops
 * the save or the start.
 */
#include "internal/control/relay_service.h"

#include <fmt/format.h>

#include "framework/core/events.h"
#include "framework/core/record.h"
#include "framework/core/request_events.h"
#include "framework/core/request_info.h"
#include "framework/tools/security/encrypt.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/sealkey/sealkey.h"

namespace tavix::control {

namespace relay_detail {

constexpr std::string_view kSealedPrefix = "enc:v1:";
constexpr qs::Sentinel kKeyUnavailable{"relay signing secrets need the encryption key in hosted mode"};

// The prefix is put in front of the ciphertext, not inside it, so a sealed value can be recognised
// without a key.
qs::Result<std::string> seal(const sealkey::Keys& keys, std::string_view secret) {
  QS_ASSIGN_OR_RETURN(std::string key, sealkey::sealingKey(keys, kKeyUnavailable));
  QS_ASSIGN_OR_RETURN(std::string sealed, qs::security::Encrypt(secret, key));
  return std::string(kSealedPrefix) + sealed;
}

// Sealing comes before e.Next(), so the rest of the save sees only the sealed value; if no key is
// available, the error returns first and the plain secret is not passed on.
qs::Status sealSigningSecret(qs::core::RecordEvent& e) {
  const std::string secret = e.Record->GetString("signingSecret");
  // A record loaded and saved again already holds the sealed form; the prefix test keeps it from
  // being sealed twice. An empty secret stays empty and needs no key.
  if (!secret.empty() && !secret.starts_with(kSealedPrefix)) {
    QS_ASSIGN_OR_RETURN(std::string sealed, seal(sealkey::keysOf(*e.App), secret));
    e.Record->Set("signingSecret", sealed);
  }
  return e.Next();
}

bool relayIdentity(const qs::core::RequestInfo* info) {
  return info && info->Auth && info->Auth->Collection()->Name == "relay_services" && info->Auth->Verified();
}

}  // namespace relay_detail

qs::Status requireRelaySecretsKey(qs::core::App& app) {
  // sealkey decides whether a key is needed; this callback only answers whether a non-empty secret
  // is stored. COALESCE makes a NULL count as empty.
  return sealkey::requireKeyForStoredSecrets(app, "relay signing secrets", [&app]() -> qs::Result<bool> {
    // The collection comes with the migrations of the first serve.
    if (!app.HasTable("relay_webhooks")) return false;
    QS_ASSIGN_OR_RETURN(auto db, app.DB());
    QS_ASSIGN_OR_RETURN(
        auto found,
        db->NewQuery("SELECT EXISTS (SELECT 1 FROM relay_webhooks WHERE COALESCE(signingSecret, '') != '')").Scalar());
    return found.toInt() != 0;
  });
}

qs::Status migrateRelaySecrets(qs::core::App& app) {
  QS_TRY(requireRelaySecretsKey(app));
  if (!app.HasTable("relay_webhooks")) return qs::ok();
  const sealkey::Keys keys = sealkey::keysOf(app);
  QS_ASSIGN_OR_RETURN(auto db, app.DB());
  QS_ASSIGN_OR_RETURN(
      auto rows,
      db->NewQuery("SELECT id, signingSecret FROM relay_webhooks WHERE COALESCE(signingSecret, '') != ''").All());
  QS_ASSIGN_OR_RETURN(auto writer, app.NonconcurrentDB());
  // Rows are rewritten one by one, so an error leaves the earlier ones converted. A later start
  // can carry on, since rows that need no resealing are skipped.
  for (const auto& row : rows) {
    const std::string id = row["id"].toText();
    const std::string stored = row["signingSecret"].toText();
    std::string secret = stored;  // stored plain by releases that did not seal it
    if (stored.starts_with(relay_detail::kSealedPrefix)) {
      auto opened = sealkey::openAtStart(keys, std::string_view(stored).substr(relay_detail::kSealedPrefix.size()),
                                         relay_detail::kKeyUnavailable);
      if (!opened && keys.hosted) {
        return qs::fail(qs::Error::wrap(fmt::format("open relay webhook {} signing secret", qs::textfmt::quote(id)),
                                        opened.error()));
      }
      if (!opened) {
        // Outside the fleet the control plane starts as before; the relay
        // sees the secret empty.
        app.Logger().Warn("relay signing secret opens with no key of this process",
                          {qs::logger::Attr("id", id), qs::logger::Attr("err", opened.error().message())});
        continue;
      }
      // Already under the key that new secrets get, so the row is not written again.
      if (!opened->reseal) continue;
      secret = std::move(opened->secret);
    }
    QS_ASSIGN_OR_RETURN(std::string sealed, relay_detail::seal(keys, secret));
    // This writes the column directly and not through a record save, so the sealing hook does not
    // run and the value has to be sealed beforehand.
    auto st = writer->Update("relay_webhooks", {{"signingSecret", sealed}}, qs::sqldb::HashExp({{"id", id}})).Execute();
    if (!st) {
      return qs::fail(qs::Error::wrap(fmt::format("persist relay webhook {} signing secret", qs::textfmt::quote(id)),
                                      st.error()));
    }
  }
  return qs::ok();
}

void registerRelayService(qs::core::App& app) {
  sealkey::checkSealedColumnInArchives(
      {"relay_webhooks", "signingSecret", "id", "relay webhook signing secret", /*startFailsLocally=*/false});
  app.OnBootstrap().BindFunc([](qs::core::BootstrapEvent& e) -> qs::Status {
    // The rest of the bootstrap runs first, because the conversion needs the app's database; an
    // error from either one fails the bootstrap.
    QS_TRY(e.Next());
    if (auto st = migrateRelaySecrets(*e.App); !st) return qs::fail(qs::Error::wrap("control", st.error()));
    return qs::ok();
  });
  registerRelayServiceRoutes(app);
  app.OnRecordCreate({"relay_webhooks"}).BindFunc(relay_detail::sealSigningSecret);
  app.OnRecordUpdate({"relay_webhooks"}).BindFunc(relay_detail::sealSigningSecret);
  // Only a relay identity sees the secret opened; anybody else (superusers
  // included) sees the sealed form.
  app.OnRecordEnrich({"relay_webhooks"}).BindFunc([](qs::core::RecordEnrichEvent& e) -> qs::Status {
    const std::string sealed = e.Record->GetString("signingSecret");
    // A value without the prefix is passed on unchanged.
    if (relay_detail::relayIdentity(e.RequestInfo.get()) && sealed.starts_with(relay_detail::kSealedPrefix)) {
      auto opened = sealkey::openSealed(sealkey::keysOf(*e.App), sealed.substr(relay_detail::kSealedPrefix.size()),
                                        relay_detail::kKeyUnavailable);
      if (!opened) {
        e.App->Logger().Warn("relay signing secret could not be opened",
                             {qs::logger::Attr("id", e.Record->Id), qs::logger::Attr("err", opened.error().message())});
        // An empty secret replaces the ciphertext, so the relay cannot mistake it for a usable
        // signing key; the answer itself still goes out.
        e.Record->Set("signingSecret", "");
      } else {
        e.Record->Set("signingSecret", *opened);
      }
    }
    return e.Next();
  });
  // A device token belongs to the one enrolment that made it: list answers
  // never carry it.
  app.OnRecordsListRequest({"relay_enrollments"}).BindFunc([](qs::core::RecordsListRequestEvent& e) -> qs::Status {
    // Hidden before e.Next(), so the fields are already gone when the answer is written.
    for (const auto& record : e.Records) record->Hide({"deviceToken"});
    return e.Next();
  });
}

}  // namespace tavix::control
