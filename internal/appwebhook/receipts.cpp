#include "internal/appwebhook/receipts.h"

#include <algorithm>

#include <fmt/format.h>

#include "framework/tools/sqldb/expression.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/date_time.h"
#include "internal/appwebhook/actions.h"
#include "internal/appwebhook/limits.h"
#include "internal/appwebhook/mac.h"

namespace tavix::appwebhook {

namespace {

constexpr int64_t kAppMaxReceipts = 250000;
constexpr int64_t kAppMaxBytes = 134217728;
constexpr int64_t kEndpointMaxReceipts = 100000;
constexpr int64_t kEndpointMaxBytes = 67108864;
constexpr int64_t kCleanupBatch = 100;

std::string joinNul(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto p : parts) {
    if (!first) out.push_back('\0');
    out.append(p);
    first = false;
  }
  return out;
}

std::string endpointScope(std::string_view endpointID) {
  std::string s = "endpoint:";
  s.append(endpointID);
  return s;
}

qs::Result<qs::core::RecordPtr> loadCounter(qs::core::App& tx, const std::string& scope) {
  QS_ASSIGN_OR_RETURN(auto c, tx.FindCachedCollectionByNameOrId(kReceiptCountersCollection));
  return tx.FindFirstRecordByData(c, "scopeKey", qs::Any(scope));
}

// Whether an "hmac" signature covers the raw body byte for byte and the
// event id. Sorted form parameters do not count: the same parameters in
// another order or encoding are another body, and their signed text joins
// names and values without separators.
bool signatureCoversBodyAndEventID(const EndpointConfig& c) {
  const auto& parts = c.Verification.SigningString;
  const bool body = std::any_of(parts.begin(), parts.end(), [](const SigningPart& p) { return p.Body; });
  if (!body) return false;
  const Source& id = c.EventID;
  if (id.BodySHA256 || id.Path) return true;  // read from the signed body
  if (id.Header.empty()) return false;
  // Both lookups take the header's first value, names compared without
  // regard to case.
  return std::any_of(parts.begin(), parts.end(), [&](const SigningPart& p) {
    return !p.Header.empty() && qs::textfmt::equalFoldAscii(p.Header, id.Header);
  });
}

// Whether a receipt is stored under any of the keys (the unique index on
// eventKey serves each).
qs::Result<bool> receiptExists(qs::core::App& app, const std::vector<std::string>& keys) {
  QS_ASSIGN_OR_RETURN(auto db, app.DB());
  std::string sql = "SELECT id FROM qs_webhook_events WHERE eventKey IN (";
  qs::sqldb::Params params;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string name = fmt::format("k{}", i);
    sql += fmt::format("{}{{:{}}}", i == 0 ? "" : ", ", name);
    params.emplace(name, keys[i]);
  }
  sql += ") LIMIT 1";
  auto row = db->NewQuery(sql).Bind(params).One();
  if (row) return true;
  if (qs::is(row.error(), qs::sqldb::ErrNoRows)) return false;
  return qs::fail(row.error());
}

}  // namespace

int64_t receiptStorageBytes(std::string_view endpointID, std::string_view eventID, std::string_view eventType) {
  return 256 + static_cast<int64_t>(endpointID.size() + eventID.size() + eventType.size());
}

bool hasAuthenticatedTimestamp(const Verification& v) {
  return v.Type == "hmac" && v.Timestamp && signingStringCovers(v.SigningString, v.Timestamp->Part);
}

EventKey eventKeyFor(const Endpoint& e, std::string_view eventID, std::string_view signedMaterial,
                     std::string_view rawBody) {
  const std::string& t = e.Config.Verification.Type;
  std::string material;
  bool persistent = true;
  if (t == "bearer" || t == "slack" || t == "stripe" || t == "standard-webhooks") {
    material = std::string(eventID);
    persistent = t == "bearer";
  } else if (t == "hmac" && hasAuthenticatedTimestamp(e.Config.Verification)) {
    // The signed string holds the timestamp, so a re-signed retry of the
    // same event has other signed material. When the signature covers the
    // body and the event id, those two name the event across retries;
    // otherwise only the signed material does, or a captured request sent
    // again with another event id (or re-encoded body) would be new.
    persistent = false;
    if (signatureCoversBodyAndEventID(e.Config)) {
      const std::string bodyHash = sha256Hex(rawBody);
      material = e.Config.EventID.BodySHA256 ? bodyHash : joinNul({bodyHash, eventID});
    } else {
      material = sha256Hex(signedMaterial);
    }
  } else {
    material = sha256Hex(signedMaterial);
    persistent = t != "mailgun";
  }
  EventKey key{sha256Hex(joinNul({e.ID, material})), persistent, {}};
  if (!persistent) key.earlier.push_back(sha256Hex(joinNul({e.ID, e.Provider, e.SpecHash, material})));
  return key;
}

qs::Result<bool> reserveReceiptCapacity(qs::core::App& tx, std::string_view endpointID, int64_t size) {
  auto appRow = loadCounter(tx, "app");
  if (!appRow) return qs::fail(qs::Error::wrap("load app receipt counter", appRow.error()));
  qs::core::RecordPtr endpointRow;
  auto found = loadCounter(tx, endpointScope(endpointID));
  if (found) {
    endpointRow = *found;
  } else if (qs::is(found.error(), qs::sqldb::ErrNoRows)) {
    QS_ASSIGN_OR_RETURN(auto c, tx.FindCachedCollectionByNameOrId(kReceiptCountersCollection));
    endpointRow = qs::core::NewRecord(c);
    endpointRow->Set("scopeKey", qs::Any(endpointScope(endpointID)));
    endpointRow->Set("receiptCount", qs::Any(0));
    endpointRow->Set("receiptBytes", qs::Any(0));
  } else {
    return qs::fail(qs::Error::wrap("load endpoint receipt counter", found.error()));
  }
  const int64_t appCount = (*appRow)->GetInt("receiptCount");
  const int64_t appBytes = (*appRow)->GetInt("receiptBytes");
  const int64_t epCount = endpointRow->GetInt("receiptCount");
  const int64_t epBytes = endpointRow->GetInt("receiptBytes");
  if (appCount >= kAppMaxReceipts || appBytes + size > kAppMaxBytes || epCount >= kEndpointMaxReceipts ||
      epBytes + size > kEndpointMaxBytes) {
    return true;
  }
  (*appRow)->Set("receiptCount", qs::Any(appCount + 1));
  (*appRow)->Set("receiptBytes", qs::Any(appBytes + size));
  if (auto st = tx.Save(*appRow); !st) return qs::fail(qs::Error::wrap("reserve app receipt capacity", st.error()));
  endpointRow->Set("receiptCount", qs::Any(epCount + 1));
  endpointRow->Set("receiptBytes", qs::Any(epBytes + size));
  if (auto st = tx.Save(endpointRow); !st) {
    return qs::fail(qs::Error::wrap("reserve endpoint receipt capacity", st.error()));
  }
  return false;
}

qs::Status releaseReceiptCapacity(qs::core::App& tx, std::string_view endpointID, int64_t size) {
  auto appRow = loadCounter(tx, "app");
  if (!appRow) return qs::fail(qs::Error::wrap("load app receipt counter", appRow.error()));
  auto epRow = loadCounter(tx, endpointScope(endpointID));
  if (!epRow) return qs::fail(qs::Error::wrap("load endpoint receipt counter", epRow.error()));
  const int64_t appCount = (*appRow)->GetInt("receiptCount");
  const int64_t appBytes = (*appRow)->GetInt("receiptBytes");
  const int64_t epCount = (*epRow)->GetInt("receiptCount");
  const int64_t epBytes = (*epRow)->GetInt("receiptBytes");
  if (appCount <= 0 || epCount <= 0 || appBytes < size || epBytes < size) {
    return qs::fail("webhook receipt counter underflow");
  }
  if (appCount == 1 && appBytes != size) return qs::fail("app webhook receipt counter is inconsistent");
  if (epCount == 1 && epBytes != size) return qs::fail("endpoint webhook receipt counter is inconsistent");
  (*appRow)->Set("receiptCount", qs::Any(appCount - 1));
  (*appRow)->Set("receiptBytes", qs::Any(appBytes - size));
  QS_TRY(tx.Save(*appRow));
  if (epCount == 1) return tx.Delete(*epRow);
  (*epRow)->Set("receiptCount", qs::Any(epCount - 1));
  (*epRow)->Set("receiptBytes", qs::Any(epBytes - size));
  return tx.Save(*epRow);
}

qs::Result<AppliedEvent> applyEvent(qs::core::App& app, const EventInput& in) {
  const Endpoint& e = *in.endpoint;
  const EventKey key = eventKeyFor(e, in.eventID, in.signedMaterial, in.rawBody);
  std::vector<std::string> keys{key.key};
  for (const auto* more : {&key.earlier, &in.earlierKeys}) {
    for (const auto& k : *more) {
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
  }
  // A stored receipt is only removed by the clean-up or by a secret change
  // (which holds the configuration lock this request holds for reading), so
  // a read on the concurrent pool answers most repeats without queueing for
  // the writer; the lookup inside the transaction stays the binding one.
  if (auto seen = receiptExists(app, keys); seen && *seen) return AppliedEvent{0, true};
  const std::string bodyHash = sha256Hex(in.rawBody);
  int64_t affected = 0;
  auto st = app.RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(bool exists, receiptExists(tx, keys));
    if (exists) return qs::fail(ErrEventAlreadyProcessed);
    const int64_t size = receiptStorageBytes(e.ID, in.eventID, in.eventType);
    QS_ASSIGN_OR_RETURN(bool full, reserveReceiptCapacity(tx, e.ID, size));
    if (full) return qs::fail(ErrReceiptCapacityReached);
    if (in.handled) {
      QS_ASSIGN_OR_RETURN(affected, runActions(tx, in));
    }
    QS_ASSIGN_OR_RETURN(auto events, tx.FindCachedCollectionByNameOrId(kEventsCollection));
    auto receipt = qs::core::NewRecord(events);
    receipt->Set("eventKey", qs::Any(key.key));
    receipt->Set("endpointId", qs::Any(e.ID));
    receipt->Set("eventId", qs::Any(in.eventID));
    receipt->Set("eventType", qs::Any(in.eventType));
    receipt->Set("bodySha256", qs::Any(bodyHash));
    receipt->Set("persistent", qs::Any(key.persistent));
    receipt->Set("receiptBytes", qs::Any(size));
    return tx.Save(receipt);
  });
  if (st) return AppliedEvent{affected, false};
  if (qs::is(st.error(), ErrEventAlreadyProcessed)) return AppliedEvent{0, true};
  // Another request may have stored the same key first: the unique index
  // refused this receipt, and the event is a duplicate.
  auto exists = receiptExists(app, {key.key});
  if (exists && *exists) return AppliedEvent{0, true};
  return qs::fail(st.error());
}

// One statement deletes them; what they held comes off the app's and the
// endpoint's counters, and an endpoint left with no receipt loses its
// counter row, as on any release.
qs::Result<int64_t> releasePersistentReceipts(qs::core::App& tx, std::string_view endpointID) {
  QS_ASSIGN_OR_RETURN(auto writer, tx.NonconcurrentDB());
  const std::string endpoint(endpointID);
  const std::string scope = endpointScope(endpointID);
  QS_ASSIGN_OR_RETURN(auto held, writer
                                     ->NewQuery("SELECT COUNT(*) AS n, COALESCE(SUM(receiptBytes), 0) AS b FROM "
                                                "qs_webhook_events WHERE endpointId = {:endpoint} AND persistent = TRUE")
                                     .Bind("endpoint", endpoint)
                                     .One());
  const int64_t count = held["n"].toInt();
  if (count == 0) return count;
  QS_TRY(writer->NewQuery("DELETE FROM qs_webhook_events WHERE endpointId = {:endpoint} AND persistent = TRUE")
             .Bind("endpoint", endpoint)
             .Execute());
  QS_TRY(writer
             ->NewQuery("UPDATE qs_webhook_receipt_counters SET receiptCount = MAX(receiptCount - {:n}, 0), "
                        "receiptBytes = MAX(receiptBytes - {:b}, 0) WHERE scopeKey IN ('app', {:scope})")
             .Bind({{"n", count}, {"b", held["b"].toInt()}, {"scope", scope}})
             .Execute());
  QS_TRY(writer->NewQuery("DELETE FROM qs_webhook_receipt_counters WHERE scopeKey = {:scope} AND receiptCount = 0")
             .Bind("scope", scope)
             .Execute());
  return count;
}

qs::Status deleteOldReceipts(qs::core::App& app, std::chrono::system_clock::time_point now) {
  const std::string cutoff = qs::types::DateTime(now - kReceiptRetention).String();
  while (true) {
    size_t deleted = 0;
    QS_TRY(app.RunInTransaction([&](qs::core::App& tx) -> qs::Status {
      QS_ASSIGN_OR_RETURN(auto events, tx.FindCachedCollectionByNameOrId(kEventsCollection));
      QS_ASSIGN_OR_RETURN(auto batch, tx.FindRecordsByFilter(events, "persistent = false && created < {:cutoff}",
                                                             "created", kCleanupBatch, 0,
                                                             {qs::sqldb::Params{{"cutoff", cutoff}}}));
      for (const auto& r : batch) {
        QS_TRY(releaseReceiptCapacity(tx, r->GetString("endpointId"), r->GetInt("receiptBytes")));
        QS_TRY(tx.Delete(r));
      }
      deleted = batch.size();
      return qs::ok();
    }));
    if (deleted == 0) return qs::ok();
  }
}

}  // namespace tavix::appwebhook
