#include "internal/appwebhook/past_declarations.h"

#include <algorithm>
#include <set>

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

// Distinct key shapes an endpoint keeps at most: each costs a delivery two
// more key computations and keys in one lookup. Redeploys that read the
// event the same way add none, so only an operator who changes the event id
// source or the signing string this often within the retention reaches it.
constexpr int64_t kMaxPastShapes = 8;
// Rows an endpoint keeps at most: the shapes and the declaration that may
// hold receipts of the earlier key (keyShapeOf).
constexpr int64_t kMaxPastRows = kMaxPastShapes + 1;

std::string cutoffOf(std::chrono::system_clock::time_point now) {
  return qs::types::DateTime(now - kReceiptRetention).String();
}

void appendPart(std::string& out, const SigningPart& p) {
  out += fmt::format("[{}|{}|{}|{}|{}|{}]", p.Literal ? "L" + *p.Literal : std::string("-"), p.Body ? 1 : 0,
                     p.Header.empty() ? "" : "h" + p.Header, p.Query.empty() ? "" : "q" + p.Query, p.URL ? 1 : 0,
                     p.FormParamsSorted ? 1 : 0);
}

// What a declaration computes its receipts' keys from (the scheme, the
// event id source, a composed signature's signing string and timestamp), as
// one comparable text.
std::string keyShapeOf(std::string_view configJSON) {
  auto config = decodeEndpointConfig(configJSON);
  if (!config) return fmt::format("undecodable\n{}", configJSON);
  const Verification& v = config->Verification;
  const Source& id = config->EventID;
  std::string shape = fmt::format("{}\n{}|{}|{}|{}", v.Type, id.Path ? "p" + *id.Path : std::string("-"), id.Header,
                                  id.BodySHA256 ? 1 : 0, id.Value ? "v" + *id.Value : std::string("-"));
  // Only a composed signature's key reads the signing string (and through
  // it the timestamp); every other scheme's key reads the event id or the
  // signed material its scheme defines.
  if (v.Type == "hmac") {
    shape += "\n";
    for (const auto& p : v.SigningString) appendPart(shape, p);
    shape += "\n";
    if (v.Timestamp) appendPart(shape, v.Timestamp->Part);
  }
  return shape;
}

struct KeptRow {
  std::string id;
  std::string shape;
  bool earlierKeys = false;
};

// Receipts stored before this app kept past declarations carry the earlier
// key, which also holds the provider and the declaration hash of the declaration
// they were stored under. Only the declaration an endpoint had when that
// release was replaced can hold them, and only for one retention after it.
// Its row is the only one that keeps the declaration hash (the key of every other
// row reads neither), is the endpoint's oldest, and is never taken as a
// copy of a newer row of its shape nor counted in the cap. Rows an earlier
// release kept for any change all hold a declaration hash; the oldest of them is
// taken as that declaration.
struct EarlierKeys {
  std::string since;  // when past declarations began to be kept
  bool possible = false;
};

qs::Result<EarlierKeys> earlierKeysOf(qs::core::App& tx, std::chrono::system_clock::time_point now) {
  QS_ASSIGN_OR_RETURN(auto collection, tx.FindCachedCollectionByNameOrId(kPastDeclarationsCollection));
  EarlierKeys out;
  out.since = collection->Created.String();
  out.possible = collection->Created.Time() > now - kReceiptRetention;
  return out;
}

// The endpoint's rows, newest first.
qs::Result<std::vector<KeptRow>> keptRows(qs::core::App& tx, const std::string& endpointID, bool earlierPossible) {
  QS_ASSIGN_OR_RETURN(auto writer, tx.NonconcurrentDB());
  QS_ASSIGN_OR_RETURN(auto rows, writer
                                     ->NewQuery(fmt::format("SELECT id, specHash, config FROM {} WHERE endpointId = "
                                                            "{{:endpoint}} ORDER BY created DESC, rowid DESC",
                                                            kPastDeclarationsCollection))
                                     .Bind({{"endpoint", endpointID}})
                                     .All());
  std::vector<KeptRow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back({row["id"].toText(),
                   row["config"].isNull() ? std::string("null") : keyShapeOf(row["config"].toText()), false});
  }
  if (earlierPossible) {
    for (size_t i = rows.size(); i-- > 0;) {
      if (rows[i]["specHash"].isNull() || rows[i]["specHash"].toText().empty()) continue;
      out[i].earlierKeys = true;
      break;
    }
  }
  return out;
}

// Keeps the declaration `row` held when `replacement` (the declaration
// that takes its place; none for a removal) computes its receipts' keys
// otherwise, once per key shape, and lets go of the endpoint's rows past
// the retention and beyond the newest kMaxPastShapes shapes.
qs::Status remember(qs::core::App& tx, const qs::core::Record& row, const qs::core::Record* replacement) {
  const std::string endpointID = row.GetString("endpointId");
  const auto now = std::chrono::system_clock::now();
  const std::string shape = keyShapeOf(storedConfigJSON(row));
  QS_ASSIGN_OR_RETURN(auto writer, tx.NonconcurrentDB());
  QS_TRY(writer
             ->NewQuery(fmt::format("DELETE FROM {} WHERE endpointId = {{:endpoint}} AND created < {{:cutoff}}",
                                    kPastDeclarationsCollection))
             .Bind({{"endpoint", endpointID}, {"cutoff", cutoffOf(now)}})
             .Execute());
  QS_ASSIGN_OR_RETURN(auto earlier, earlierKeysOf(tx, now));
  QS_ASSIGN_OR_RETURN(auto kept, keptRows(tx, endpointID, earlier.possible));
  const bool holdsEarlierKeys =
      earlier.possible && kept.empty() && row.GetDateTime("created").String() < earlier.since;
  if (!holdsEarlierKeys && replacement && keyShapeOf(storedConfigJSON(*replacement)) == shape) return qs::ok();

  QS_ASSIGN_OR_RETURN(auto collection, tx.FindCachedCollectionByNameOrId(kPastDeclarationsCollection));
  auto past = qs::core::NewRecord(collection);
  past->Set("endpointId", qs::Any(endpointID));
  past->Set("provider", qs::Any(row.GetString("provider")));
  past->Set("specHash", qs::Any(holdsEarlierKeys ? row.GetString("specHash") : std::string()));
  past->Set("config", row.GetRaw("config"));
  QS_TRY(tx.Save(past));

  // Of every shape only the newest row stays, and only the newest
  // kMaxPastShapes shapes.
  kept.insert(kept.begin(), KeptRow{past->Id, shape, holdsEarlierKeys});
  std::set<std::string> shapes;
  for (const auto& k : kept) {
    if (k.earlierKeys) continue;
    if (!shapes.contains(k.shape) && static_cast<int64_t>(shapes.size()) < kMaxPastShapes) {
      shapes.insert(k.shape);
      continue;
    }
    QS_TRY(writer->NewQuery(fmt::format("DELETE FROM {} WHERE id = {{:id}}", kPastDeclarationsCollection))
               .Bind({{"id", k.id}})
               .Execute());
  }
  return qs::ok();
}

qs::Status keepReplacedDeclaration(qs::core::RecordEvent& e) {
  if (!e.Record) return e.Next();
  const auto original = e.Record->Original();
  if (!original || e.Record->IsNew() || original->GetString("direction") != "inbound") return e.Next();
  return inWriteTransaction(e, [&](qs::core::App& tx) -> qs::Status {
    QS_TRY(remember(tx, *original, e.Record->GetString("direction") == "inbound" &&
                                           e.Record->GetString("endpointId") == original->GetString("endpointId")
                                       ? e.Record.get()
                                       : nullptr));
    return e.Next();
  });
}

qs::Status keepRemovedDeclaration(qs::core::RecordEvent& e) {
  if (!e.Record || e.Record->GetString("direction") != "inbound") return e.Next();
  return inWriteTransaction(e, [&](qs::core::App& tx) -> qs::Status {
    QS_TRY(remember(tx, *e.Record, nullptr));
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
                                                          kPastDeclarationsCollection, kMaxPastRows))
                                     .Bind({{"endpoint", current.ID}, {"cutoff", cutoffOf(now)}})
                                     .All());
  std::vector<std::string> keys;
  std::set<std::string> seen;
  auto add = [&](std::string k) {
    if (seen.insert(k).second) keys.push_back(std::move(k));
  };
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
    add(std::move(key.key));
    // Only the declaration that may hold receipts of the earlier key keeps
    // its declaration hash (remember).
    if (past.SpecHash.empty()) continue;
    for (auto& k : key.earlier) add(std::move(k));
  }
  return keys;
}

}  // namespace tavix::appwebhook
