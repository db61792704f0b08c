#include "internal/control/relay_service.h"

#include "framework/core/events.h"
#include "framework/core/record.h"
#include "framework/core/request_events.h"
#include "framework/core/request_info.h"
#include "framework/tools/security/encrypt.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/query.h"
#include "internal/sealkey/sealkey.h"

namespace tavix::control {

namespace relay_detail {

constexpr std::string_view kSealedPrefix = "enc:v1:";
constexpr qs::Sentinel kKeyUnavailable{"relay signing secrets need the encryption key in hosted mode"};

qs::Status sealSigningSecret(qs::core::RecordEvent& e) {
  const std::string secret = e.Record->GetString("signingSecret");
  if (!secret.empty() && !secret.starts_with(kSealedPrefix)) {
    QS_ASSIGN_OR_RETURN(std::string key, sealkey::sealingKey(sealkey::keysOf(*e.App), kKeyUnavailable));
    QS_ASSIGN_OR_RETURN(std::string sealed, qs::security::Encrypt(secret, key));
    e.Record->Set("signingSecret", std::string(kSealedPrefix) + sealed);
  }
  return e.Next();
}

bool relayIdentity(const qs::core::RequestInfo* info) {
  return info && info->Auth && info->Auth->Collection()->Name == "relay_services" && info->Auth->Verified();
}

}  // namespace relay_detail

qs::Status requireRelaySecretsKey(qs::core::App& app) {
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

void registerRelayService(qs::core::App& app) {
  app.OnBootstrap().BindFunc([](qs::core::BootstrapEvent& e) -> qs::Status {
    QS_TRY(e.Next());
    if (auto st = requireRelaySecretsKey(*e.App); !st) return qs::fail(qs::Error::wrap("control", st.error()));
    return qs::ok();
  });
  registerRelayServiceRoutes(app);
  app.OnRecordCreate({"relay_webhooks"}).BindFunc(relay_detail::sealSigningSecret);
  app.OnRecordUpdate({"relay_webhooks"}).BindFunc(relay_detail::sealSigningSecret);
  // Only a relay identity sees the secret opened; anybody else (superusers
  // included) sees the sealed form.
  app.OnRecordEnrich({"relay_webhooks"}).BindFunc([](qs::core::RecordEnrichEvent& e) -> qs::Status {
    const std::string sealed = e.Record->GetString("signingSecret");
    if (relay_detail::relayIdentity(e.RequestInfo.get()) && sealed.starts_with(relay_detail::kSealedPrefix)) {
      auto opened = sealkey::openSealed(sealkey::keysOf(*e.App), sealed.substr(relay_detail::kSealedPrefix.size()),
                                        relay_detail::kKeyUnavailable);
      if (!opened) {
        e.App->Logger().Warn("relay signing secret could not be opened",
                             {qs::logger::Attr("id", e.Record->Id), qs::logger::Attr("err", opened.error().message())});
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
    for (const auto& record : e.Records) record->Hide({"deviceToken"});
    return e.Next();
  });
}

}  // namespace tavix::control
