/*
 * Brings the stored webhook rows in line with a declared list and checks the result by hash before
 * committing. reconcileWebhookDefinitions validates the declarations, saves or replaces their
 * rows, deletes undeclared ones, then reads the table back through
 * currentRuntimeWebhookDefinitions and compares hashes; an error on the way fails the whole
 * transaction. The two hash functions fix what counts as equal, one for plain declarations, one
 * with record ids and sealed secrets added. The registrar reloads only after the commit.
 */
#include "internal/appwebhook/reconcile.h"

#include <algorithm>
#include <map>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "framework/tools/json/json.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/appwebhook/actions.h"
#include "internal/appwebhook/collections.h"
#include "internal/appwebhook/delivery_transitions.h"
#include "internal/appwebhook/endpoint.h"
#include "internal/appwebhook/mac.h"
#include "internal/appwebhook/patterns.h"
#include "internal/appwebhook/receipts.h"
#include "internal/appwebhook/secret_marks.h"
#include "internal/appwebhook/secrets.h"
#include "internal/appwebhook/subscriptions.h"

namespace tavix::appwebhook {

namespace {

constexpr size_t kMaxNameBytes = 200;

// Sorting first makes the hash independent of list order: {b, a} and {a, b} give the same digest.
// An empty list hashes the empty string.
std::string sortedLinesHash(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined.append(lines[i]);
  }
  return sha256Hex(joined);
}

// The NUL keeps field borders in the hash input; without it {ab, c} and {a, bc} would both give
// abc.
std::string nulJoined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out.append(parts[i]);
  }
  return out;
}

// True for an empty string, so the caller checks the length itself.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Insignificant white space dropped, everything else kept byte for byte.
std::string compactJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      out.push_back(c);
      // The character after a backslash cannot end the string, so an escaped quote stays content.
      // After two backslashes the flag is clear again and a quote does close the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
  return out;
}

qs::Status validateEndpointTargets(qs::core::App& app, const Endpoint& e) {
  for (const auto& a : e.Config.Actions) {
    if (a.Type == "function") continue;
    auto c = app.FindCollectionByNameOrId(a.Collection);
    if (!c) return qs::fail(fmt::format("target collection {} does not exist", qs::textfmt::quote(a.Collection)));
    QS_TRY(validateActionTargetCollection(**c, a));
  }
  return qs::ok();
}

// An outbound declaration meets the subscription rules, and its source
// collection exists and may emit events.
qs::Status validateOutboundDefinition(qs::core::App& app, const RuntimeWebhookDefinition& d) {
  auto config = decodeSubscriptionConfig(d.Config);
  if (!config) return qs::fail(qs::Error::wrap("invalid outbound config", config.error()));
  Subscription s;
  s.ID = d.EndpointID;
  s.Provider = d.Provider;
  s.Config = std::move(*config);
  QS_TRY(validateSubscription(s, hostedMode()));
  const std::string& collection = s.Config.Collection;
  auto c = app.FindCollectionByNameOrId(collection);
  if (!c) return qs::fail(fmt::format("source collection {} does not exist", qs::textfmt::quote(collection)));
  if ((*c)->System || (*c)->IsView()) {
    return qs::fail(fmt::format("source collection {} is not eligible for outbound events", qs::textfmt::quote(collection)));
  }
  return qs::ok();
}

// Clears the suppression flag however the reconcile ends.
struct Suppression {
  // A plain flag, not a count: if two guards overlapped on one registrar, the first to end would
  // clear it for the other.
  explicit Suppression(Registrar& r) : r_(r) { r_.suppressHooks.store(true); }
  ~Suppression() { r_.suppressHooks.store(false); }
  Registrar& r_;
};

}  // namespace

// Record ids and secrets stay out, so a list gives the same hash whether or not it was read with
// secrets. Config is not hashed either; SpecHash goes in for it.
std::string webhookRuntimeStateHash(const std::vector<RuntimeWebhookDefinition>& defs) {
  std::vector<std::string> lines;
  for (const auto& d : defs) {
    lines.push_back(nulJoined({d.EndpointID, d.Direction, d.Name, d.Provider, d.SpecHash, d.Enabled ? "1" : "0"}));
  }
  return sortedLinesHash(std::move(lines));
}

std::string webhookRuntimeSnapshotHash(const std::vector<RuntimeWebhookDefinition>& defs) {
  std::vector<std::string> lines;
  for (const auto& d : defs) {
    lines.push_back(nulJoined({d.EndpointID, d.RecordID, d.Direction, d.Name, d.Provider, d.SpecHash,
                               d.Enabled ? "1" : "0", d.SecretConfigured ? "1" : "0", d.SealedSecret}));
  }
  return sortedLinesHash(std::move(lines));
}

// Runs twice per reconcile: in the route, and again with the transaction as app, so that
// collections and released secrets are judged by the state being written to.
qs::Status validateRuntimeDefinition(qs::core::App& app, const RuntimeWebhookDefinition& d) {
  if (!d.RecordID.empty() && !validRuntimeRecordID(d.RecordID)) return qs::fail("invalid runtime record id");
  if (!validWebhookID(d.EndpointID)) return qs::fail("invalid endpoint id");
  if (d.Direction != "inbound" && d.Direction != "outbound") return qs::fail("direction must be inbound or outbound");
  // The limit counts bytes: 101 two-byte letters make 202 and are refused. Trimming serves the
  // blank test only.
  if (qs::textfmt::trimSpace(d.Name).empty() || d.Name.size() > kMaxNameBytes) {
    return qs::fail("name must contain 1-200 characters");
  }
  if (d.SpecHash.size() != 64) return qs::fail("specHash must be a SHA-256 digest");
  if (!isHex(d.SpecHash)) return qs::fail("specHash must be hexadecimal");
  // Flag and text must agree: true with an empty text fails, and so does false with a sealed one.
  if (d.SecretConfigured != !d.SealedSecret.empty()) return qs::fail("sealed secret snapshot is inconsistent");
  if (!d.SealedSecret.empty()) {
    // Only the sealed form travels between processes.
    if (!d.SealedSecret.starts_with(kSealedPrefix)) return qs::fail("sealed secret snapshot is invalid");
    const sealkey::Keys keys = sealkey::keysOf(app);
    auto secret = openWebhookSecret(keys, d.SealedSecret);
    if (!secret || secret->empty()) return qs::fail("sealed secret snapshot is invalid");
    if (auto st = validateWebhookSecret(d.Provider, *secret); !st) {
      return qs::fail(qs::Error::wrap("sealed webhook secret is invalid", st.error()));
    }
    // A rollback to a snapshot from before a secret change would set a
    // secret whose receipts are gone; its save refuses it too.
    if (d.Direction == "inbound") {
      QS_ASSIGN_OR_RETURN(const bool released, secretReleased(app, keys, d.EndpointID, *secret));
      if (released) return qs::fail(ErrSecretReleased);
    }
  }
  if (d.Direction == "outbound") return validateOutboundDefinition(app, d);
  auto config = decodeEndpointConfig(d.Config);
  if (!config) return qs::fail(qs::Error::wrap("invalid inbound config", config.error()));
  Endpoint e;
  e.ID = d.EndpointID;
  e.Name = d.Name;
  e.Enabled = d.Enabled;
  e.Provider = d.Provider;
  e.SpecHash = d.SpecHash;
  e.Config = std::move(*config);
  QS_TRY(validateEndpoint(e));
  return validateEndpointTargets(app, e);
}

// Rows come in no set order, which the hash functions even out by sorting. Without withSecrets
// both secret fields keep their empty defaults, even for a row that has a secret.
qs::Result<std::vector<RuntimeWebhookDefinition>> currentRuntimeWebhookDefinitions(qs::core::App& app,
                                                                                    bool withSecrets) {
  QS_ASSIGN_OR_RETURN(auto db, app.DB());
  QS_ASSIGN_OR_RETURN(auto rows, db->NewQuery("SELECT id, endpointId, direction, name, enabled, provider, config, "
                                              "specHash, secret, secretConfigured FROM qs_webhooks")
                                     .All());
  std::vector<RuntimeWebhookDefinition> out;
  for (const auto& r : rows) {
    RuntimeWebhookDefinition d;
    d.RecordID = r["id"].toText();
    d.EndpointID = r["endpointId"].toText();
    d.Direction = r["direction"].toText();
    d.Name = r["name"].toText();
    d.Enabled = r["enabled"].toBool();
    d.Provider = r["provider"].toText();
    // A NULL column becomes the JSON text null, which passes the check below and can be written
    // raw by definitionsJSON.
    d.Config = r["config"].isNull() ? std::string("null") : r["config"].toText();
    // One bad config fails the whole read, because definitionsJSON inserts the text unquoted and
    // it would break the entire document.
    if (!qs::json::valid(d.Config)) {
      return qs::fail(qs::Error::wrap(fmt::format("read webhook config {}", qs::textfmt::quote(d.EndpointID)),
                                      qs::Error("invalid JSON")));
    }
    d.SpecHash = r["specHash"].toText();
    if (withSecrets && r["secretConfigured"].toBool()) {
      d.SealedSecret = r["secret"].toText();
      d.SecretConfigured = true;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Empty record ids, empty sealed secrets and false secret flags are left out; readDefinition
// starts from the same defaults, so they read back unchanged.
std::string definitionsJSON(const std::vector<RuntimeWebhookDefinition>& defs) {
  qs::json::Writer w;
  w.beginArray();
  for (const auto& d : defs) {
    w.beginObject();
    if (!d.RecordID.empty()) {
      w.key("recordId");
      w.string(d.RecordID);
    }
    w.key("endpointId");
    w.string(d.EndpointID);
    w.key("direction");
    w.string(d.Direction);
    w.key("name");
    w.string(d.Name);
    w.key("enabled");
    w.boolean(d.Enabled);
    w.key("provider");
    w.string(d.Provider);
    w.key("config");
    w.raw(compactJSON(d.Config));
    w.key("specHash");
    w.string(d.SpecHash);
    if (!d.SealedSecret.empty()) {
      w.key("sealedSecret");
      w.string(d.SealedSecret);
    }
    if (d.SecretConfigured) {
      w.key("secretConfigured");
      w.boolean(true);
    }
    w.endObject();
  }
  w.endArray();
  return w.take();
}

// Endpoint ids in defs must be unique, which reconcileRoute checks: byID is built once, so a
// second declaration of a new id would not find the row made for the first. A non-empty
// snapshotHash selects snapshot mode, where record ids and secrets must match too.
qs::Result<std::vector<ReconcileChange>> reconcileWebhookDefinitions(
    qs::core::App& app, Registrar& registrar, const std::vector<RuntimeWebhookDefinition>& defs,
    const std::string& stateHash, const std::string& snapshotHash) {
  std::vector<ReconcileChange> changes;
  {
    // One hold spans both the transaction and the registrar's reload. The suppression guard is
    // built after it and so destroyed before it, which clears the flag while the hold still
    // stands.
    auto hold = registrar.writeConfig();
    Suppression suppressed(registrar);
    const bool snapshot = !snapshotHash.empty();
    const sealkey::Keys keys = sealkey::keysOf(app);
    QS_TRY(app.RunInTransaction([&](qs::core::App& tx) -> qs::Status {
      changes.clear();
      for (const auto& d : defs) {
        // The whole list is checked before the first write. The route's own check ran before the
        // hold was taken, so its answer may be out of date.
        if (auto st = validateRuntimeDefinition(tx, d); !st) {
          return qs::fail(qs::Error::wrap(d.EndpointID, st.error()));
        }
      }
      QS_ASSIGN_OR_RETURN(auto collection, tx.FindCollectionByNameOrId(kWebhooksCollection));
      QS_ASSIGN_OR_RETURN(auto rows, tx.FindAllRecords(collection));
      std::map<std::string, qs::core::RecordPtr> byID;
      for (const auto& r : rows) {
        const std::string id = r->GetString("endpointId");
        // A row without an endpoint id stays out of the map, so the loops below neither update nor
        // delete it, though the hash check still reads it.
        if (!id.empty()) byID[id] = r;
      }
      std::set<std::string> declared;
      for (const auto& d : defs) {
        declared.insert(d.EndpointID);
        qs::core::RecordPtr r;
        if (auto it = byID.find(d.EndpointID); it != byID.end()) r = it->second;
        std::string status = "unchanged";
        // The declaration names another record id than the stored row has. The old row is deleted
        // and r reset, so a new record is built below under the declared id, yet reported as
        // "updated" rather than "created". A declaration without a RecordID keeps the stored row.
        if (r && !d.RecordID.empty() && d.RecordID != r->Id) {
          const StoredRow old = storedRowOf(*r);
          if (old.Direction == "outbound") QS_TRY(releaseSubscriptionDeliveriesForRecheck(tx, old));
          if (auto st = tx.Delete(r); !st) {
            return qs::fail(qs::Error::wrap(fmt::format("replace webhook identity {}", qs::textfmt::quote(d.EndpointID)),
                                            st.error()));
          }
          r.reset();
          status = "updated";
        }
        const bool existed = r != nullptr;
        StoredRow old;
        if (existed) {
          old = storedRowOf(*r);
          // "unchanged" says only that these four fields agree; the row is saved below in either
          // case.
          if (old.SpecHash != d.SpecHash || r->GetBool("enabled") != d.Enabled || old.Direction != d.Direction ||
              old.Provider != d.Provider) {
            status = "updated";
          }
        } else {
          r = qs::core::NewRecord(collection);
          if (!d.RecordID.empty()) r->Id = d.RecordID;
          if (status == "unchanged") status = "created";
        }
        // Deliveries of a formerly outbound row are moved in the same transaction as the row, so a
        // later failure undoes both.
        if (existed && old.Direction == "outbound") {
          QS_TRY(transitionDeliveriesForDefinition(tx, old, d.Direction, d.Provider, d.SpecHash, d.Enabled));
        }
        // A secret is validated for its provider, so the stored one is not carried over to another
        // provider or direction.
        if (existed && (old.Direction != d.Direction || old.Provider != d.Provider)) {
          r->Set("secret", qs::Any(""));
          r->Set("secretConfigured", qs::Any(false));
        }
        // In a snapshot a missing secret means there was none, so the stored one is cleared. A
        // plain deploy carries no secrets, and there the stored one stays.
        if (snapshot && !d.SecretConfigured) {
          r->Set("secret", qs::Any(""));
          r->Set("secretConfigured", qs::Any(false));
        }
        // Comes after both clears, so a declared secret wins over them. The fingerprint is
        // computed from the opened secret, not from its sealed text.
        if (!d.SealedSecret.empty()) {
          r->Set("secret", qs::Any(d.SealedSecret));
          r->Set("secretConfigured", qs::Any(true));
          QS_ASSIGN_OR_RETURN(auto opened, openWebhookSecret(keys, d.SealedSecret));
          QS_ASSIGN_OR_RETURN(auto fingerprint, fingerprintWebhookSecret(keys, opened));
          r->Set("secretFingerprint", qs::Any(fingerprint));
        }
        r->Set("endpointId", qs::Any(d.EndpointID));
        r->Set("direction", qs::Any(d.Direction));
        r->Set("name", qs::Any(d.Name));
        r->Set("enabled", qs::Any(d.Enabled));
        r->Set("provider", qs::Any(d.Provider));
        r->Set("config", qs::Any(d.Config));
        r->Set("specHash", qs::Any(d.SpecHash));
        if (auto st = tx.Save(r); !st) {
          return qs::fail(qs::Error::wrap(fmt::format("save webhook {}", qs::textfmt::quote(d.EndpointID)), st.error()));
        }
        changes.push_back(ReconcileChange{d.EndpointID, status});
      }
      // A replaced row is still in byID under its old pointer, but its id is in declared, so it is
      // skipped here. With an empty defs, all the mapped rows are deleted.
      for (const auto& [id, r] : byID) {
        if (declared.contains(id)) continue;
        const StoredRow old = storedRowOf(*r);
        if (old.Direction == "outbound") QS_TRY(releaseSubscriptionDeliveriesForRecheck(tx, old));
        if (auto st = tx.Delete(r); !st) {
          return qs::fail(qs::Error::wrap(fmt::format("delete webhook {}", qs::textfmt::quote(id)), st.error()));
        }
        // Its receipts and counter row stay: declared again, the endpoint
        // still refuses the requests it has applied.
        changes.push_back(ReconcileChange{id, "removed"});
      }
      // The rows are read back inside the transaction, so a mismatch with the caller's hash rolls
      // back the saves, deletes and delivery changes together.
      QS_ASSIGN_OR_RETURN(auto stored, currentRuntimeWebhookDefinitions(tx, false));
      const std::string storedHash = webhookRuntimeStateHash(stored);
      if (storedHash != stateHash) {
        return qs::fail(fmt::format("stored webhook state hash {} does not match {}", storedHash, stateHash));
      }
      if (snapshot) {
        QS_ASSIGN_OR_RETURN(auto withSecrets, currentRuntimeWebhookDefinitions(tx, true));
        const std::string storedSnapshot = webhookRuntimeSnapshotHash(withSecrets);
        if (storedSnapshot != snapshotHash) {
          return qs::fail(fmt::format("stored webhook credential snapshot hash {} does not match {}", storedSnapshot,
                                      snapshotHash));
        }
      }
      return qs::ok();
    }));
    // The rows are already committed here, so a failed reload is logged and the caller still gets
    // the changes.
    if (auto st = registrar.reconcile(app); !st) {
      app.Logger().Warn("appwebhook: subscription reload failed", {{"err", st.error()}});
    }
    registrar.kick();
  }
  return changes;
}

}  // namespace tavix::appwebhook
