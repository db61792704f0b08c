#include "internal/appwebhook/past_declarations.h"

#include <algorithm>

#include <fmt/format.h>

#include "framework/core/events.h"
#include "framework/core/record.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/types/date_time.h"
#include "internal/appwebhook/collections.h"
#include "internal/appwebhook/limits.h"
#include "internal/appwebhook/receipts.h"

namespace tavix::appwebhook {

namespace {

// Past declarations an endpoint keeps at most: each costs a delivery two
// more key computations and keys in one lookup.
constexpr int64_t kMaxPastDeclarations = 8;

std::string cutoffOf(std::chrono::system_clock::time_point now) {
  return qs::types::DateTime(now - kReceiptRetention).String();
}

bool sameDeclaration(const qs::core::Record& a, const qs::core::Record& b) {
  for (const char* field : {"endpointId", "direction", "provider", "config", "specHash"}) {
    if (!qs::core::areValuesEqual(a.GetRaw(field), b.GetRaw(field))) return false;
  }
  return true;
}

// Keeps the declaration `row` held, and lets go of those of its endpoint
// past the retention or beyond the newest kMaxPastDeclarations.
qs::Status remember(qs::core::App& tx, const qs::core::Record& row) {
  const std::string endpointID = row.GetString("endpointId");
  QS_ASSIGN_OR_RETURN(auto collection, tx.FindCachedCollectionByNameOrId(kPastDeclarationsCollection));
  auto past = qs::core::NewRecord(collection);
  past->Set("endpointId", qs::Any(endpointID));
  past->Set("provider", qs::Any(row.GetString("provider")));
  past->Set("specHash", qs::Any(row.GetString("specHash")));
  past->Set("config", row.GetRaw("config"));
  QS_TRY(tx.Save(past));
  QS_ASSIGN_OR_RETURN(auto writer, tx.NonconcurrentDB());
  QS_TRY(writer
             ->NewQuery(fmt::format("DELETE FROM {0} WHERE endpointId = {{:endpoint}} AND (created < {{:cutoff}} OR "
                                    "id NOT IN (SELECT id FROM {0} WHERE endpointId = {{:endpoint}} ORDER BY created "
                                    "DESC, rowid DESC LIMIT {1}))",
                                    kPastDeclarationsCollection, kMaxPastDeclarations))
             .Bind({{"endpoint", endpointID}, {"cutoff", cutoffOf(std::chrono::system_clock::now())}})
             .Execute());
  return qs::ok();
}

qs::Status keepReplacedDeclaration(qs::core::RecordEvent& e) {
  if (!e.Record) return e.Next();
  const auto original = e.Record->Original();
  if (!original || e.Record->IsNew() || original->GetString("direction") != "inbound" ||
      sameDeclaration(*original, *e.Record)) {
    return e.Next();
  }
  return inWriteTransaction(e, [&](qs::core::App& tx) -> qs::Status {
    QS_TRY(remember(tx, *original));
    return e.Next();
  });
}

qs::Status keepRemovedDeclaration(qs::core::RecordEvent& e) {
  if (!e.Record || e.Record->GetString("direction") != "inbound") return e.Next();
  return inWriteTransaction(e, [&](qs::core::App& tx) -> qs::Status {
    QS_TRY(remember(tx, *e.Record));
    return e.Next();
  });
}

}  // namespace

void bindDeclarationHistory(qs::core::App& app) {
  app.OnRecordUpdate({kWebhooksCollection}).BindFunc(keepReplacedDeclaration);
  app.OnRecordDelete({kWebhooksCollection}).BindFunc(keepRemovedDeclaration);
}

qs::Result<std::vector<std::string>> pastDeclarationKeys(qs::core::App& app, const Endpoint& current,
                                                         const DeliveryView& delivery,
                                                         std::chrono::system_clock::time_point now) {
  QS_ASSIGN_OR_RETURN(auto db, app.DB());
  QS_ASSIGN_OR_RETURN(auto rows, db->NewQuery(fmt::format("SELECT provider, specHash, config FROM {} WHERE endpointId "
                                                          "= {{:endpoint}} AND created >= {{:cutoff}} ORDER BY "
                                                          "created DESC LIMIT {}",
                                                          kPastDeclarationsCollection, kMaxPastDeclarations))
                                     .Bind({{"endpoint", current.ID}, {"cutoff", cutoffOf(now)}})
                                     .All());
  std::vector<std::string> keys;
  for (const auto& row : rows) {
    if (row["config"].isNull()) continue;
    auto config = decodeEndpointConfig(row["config"].toText());
    // A declaration that no longer reads stored no receipt of this sender's.
    if (!config || config->Verification.Type != current.Config.Verification.Type) continue;
    Endpoint past;
    past.ID = current.ID;
    past.Provider = row["provider"].toText();
    past.SpecHash = row["specHash"].toText();
    past.Config = std::move(*config);
    auto eventID = delivery.eventID(past.Config.EventID);
    if (!eventID) continue;
    std::string material(delivery.signedMaterial);
    if (past.Config.Verification.Type == "hmac") {
      auto composed = composeSigningString(past.Config.Verification.SigningString, *delivery.request);
      if (!composed) continue;
      material = std::move(*composed);
    }
    EventKey key = eventKeyFor(past, *eventID, material, delivery.rawBody);
    keys.push_back(std::move(key.key));
    for (auto& k : key.earlier) keys.push_back(std::move(k));
  }
  return keys;
}

}  // namespace tavix::appwebhook
