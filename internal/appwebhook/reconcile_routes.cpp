// The superuser routes of the desired state: read it, reconcile to it, and
// retire the deliveries of generations that are gone.

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "framework/apis/guards.h"
#include "framework/tools/json/json.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/appwebhook/maintenance.h"
#include "internal/appwebhook/reconcile.h"
#include "internal/appwebhook/routes.h"
#include "internal/appwebhook/secrets.h"

namespace tavix::appwebhook {

namespace {

namespace bj = boost::json;

// The larger cap, 1 MiB, applies while reading. The 512 KiB cap is for bodies without a snapshot
// hash, which is known only after parsing, so it is checked later.
constexpr size_t kMaxReconcileBytes = 1048576;
constexpr size_t kMaxArtifactBytes = 524288;
constexpr size_t kMaxDefinitions = 40;

struct ReconcileRequest {
  std::vector<RuntimeWebhookDefinition> definitions;
  std::string stateHash;
  std::string snapshotHash;
};

// A member of a strictly read object: known keys only (matched as the
// typed reader matches them), values of the declared kind.
bool keyIs(std::string_view key, std::string_view name) { return key == name || qs::textfmt::equalFold(key, name); }

// Null counts as not given and leaves out as it was, normally empty. A number or other kind is
// refused, not converted.
bool readText(const bj::value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::string(v.as_string());
  return true;
}

bool readFlag(const bj::value& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_bool()) return false;
  out = v.as_bool();
  return true;
}

// An unknown key fails the whole request, while a missing one passes and is left to
// validateRuntimeDefinition. If two keys differ only in case, such as name and Name, the later
// non-null value wins.
bool readDefinition(const bj::value& v, RuntimeWebhookDefinition& d) {
  if (!v.is_object()) return false;
  for (const auto& item : v.as_object()) {
    const std::string_view k(item.key().data(), item.key().size());
    const bj::value& x = item.value();
    bool ok = true;
    if (keyIs(k, "recordId")) {
      ok = readText(x, d.RecordID);
    } else if (keyIs(k, "endpointId")) {
      ok = readText(x, d.EndpointID);
    } else if (keyIs(k, "direction")) {
      ok = readText(x, d.Direction);
    } else if (keyIs(k, "name")) {
      ok = readText(x, d.Name);
    } else if (keyIs(k, "enabled")) {
      ok = readFlag(x, d.Enabled);
    } else if (keyIs(k, "provider")) {
      ok = readText(x, d.Provider);
    } else if (keyIs(k, "config")) {
      // Kept as the deploy wrote it, in compact form.
      auto text = qs::json::marshal(x, qs::json::WriteOptions{.escapeHTML = false});
      if (!text) return false;
      // Any JSON kind is accepted here; a null becomes the text null, the same form
      // currentRuntimeWebhookDefinitions gives a NULL column.
      d.Config = std::move(*text);
    } else if (keyIs(k, "specHash")) {
      ok = readText(x, d.SpecHash);
    } else if (keyIs(k, "sealedSecret")) {
      ok = readText(x, d.SealedSecret);
    } else if (keyIs(k, "secretConfigured")) {
      ok = readFlag(x, d.SecretConfigured);
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

bool readRequest(const bj::value& v, ReconcileRequest& out) {
  if (!v.is_object()) return false;
  for (const auto& item : v.as_object()) {
    const std::string_view k(item.key().data(), item.key().size());
    const bj::value& x = item.value();
    if (keyIs(k, "definitions")) {
      if (x.is_null()) {
        // Null means an empty list, not "leave as is": with a matching state hash, the reconcile
        // then removes the stored webhooks.
        out.definitions.clear();
        continue;
      }
      if (!x.is_array()) return false;
      // Cleared first, so a second definitions key in other letter case replaces the list and does
      // not add to it.
      out.definitions.clear();
      for (const auto& d : x.as_array()) {
        RuntimeWebhookDefinition def;
        if (!readDefinition(d, def)) return false;
        out.definitions.push_back(std::move(def));
      }
    } else if (keyIs(k, "stateHash")) {
      if (!readText(x, out.stateHash)) return false;
    } else if (keyIs(k, "snapshotHash")) {
      if (!readText(x, out.snapshotHash)) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::string changesJSON(const std::string& stateHash, const std::string& snapshotHash,
                        const std::vector<ReconcileChange>& changes) {
  qs::json::Writer w;
  w.beginObject();
  w.key("stateHash");
  w.string(stateHash);
  w.key("snapshotHash");
  w.string(snapshotHash);
  w.key("changes");
  w.beginArray();
  for (const auto& c : changes) {
    w.beginObject();
    w.key("id");
    w.string(c.ID);
    w.key("status");
    w.string(c.Status);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.take();
}

// A definition without a secret passes, and so does an empty list.
bool allSealed(const std::vector<RuntimeWebhookDefinition>& defs) {
  return std::all_of(defs.begin(), defs.end(), [](const auto& d) {
    return d.SealedSecret.empty() || d.SealedSecret.starts_with(kSealedPrefix);
  });
}

qs::Status stateRoute(qs::core::RequestEvent& e, Registrar& registrar) {
  auto hold = registrar.readConfig();
  qs::core::App& app = *e.App;
  auto defs = currentRuntimeWebhookDefinitions(app, true);
  // A secret written by hand in another form is sealed before it is shown:
  // this route hands out sealed secrets only.
  if (defs && !allSealed(*defs)) {
    // The list is read again because the first copy still has the old secret forms. If the
    // migration fails, that copy stays and the check below answers 503.
    if (auto st = migrateWebhookSecrets(app); st) defs = currentRuntimeWebhookDefinitions(app, true);
  }
  if (!defs || !allSealed(*defs)) {
    return webhookErr(e, 503, "state-unavailable", "Webhook state could not be read.");
  }
  // Both hashes and the list come from the same read, so they agree. The three keys are the ones
  // readRequest accepts, so this body has the shape of a snapshot request.
  std::string out = "{\"stateHash\":";
  out.append(qs::json::quoteString(webhookRuntimeStateHash(*defs)));
  out.append(",\"snapshotHash\":");
  out.append(qs::json::quoteString(webhookRuntimeSnapshotHash(*defs)));
  out.append(",\"definitions\":");
  out.append(definitionsJSON(*defs));
  out.push_back('}');
  return writeJSONText(e, 200, std::move(out));
}

qs::Status reconcileRoute(qs::core::RequestEvent& e, Registrar& registrar) {
  qs::core::App& app = *e.App;
  auto body = qs::router::ReadAll(*e.Request->Body, kMaxReconcileBytes);
  if (!body) return webhookErr(e, 413, "reconcile-too-large", "Webhook reconciliation state exceeds 1 MiB.");

  bj::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops after the first complete JSON value and returns the bytes it used. For {} {}
  // the second object is left over, and the blank test on the rest refuses it.
  const size_t used = parser.write_some(body->data(), body->size(), ec);
  // finish tells the parser that no more input will come: a cut-off object becomes an error, and a
  // bare number, which has no closing mark, becomes complete.
  if (!ec && !parser.done()) parser.finish(ec);
  ReconcileRequest req;
  // The order of these tests matters: release may be called only once parsing is done without an
  // error.
  if (ec || !parser.done() || !readRequest(parser.release(), req)) {
    return webhookErr(e, 400, "bad-reconcile", "Webhook desired state is malformed.");
  }
  if (!qs::textfmt::trimSpace(std::string_view(*body).substr(used)).empty()) {
    return webhookErr(e, 400, "bad-reconcile", "Webhook desired state must contain one JSON object.");
  }
  if (req.definitions.size() > kMaxDefinitions) {
    return webhookErr(e, 400, "too-many-webhooks", "Webhook desired state exceeds 40 declarations.");
  }
  std::set<std::string> seen;
  for (const auto& d : req.definitions) {
    if (!seen.insert(d.EndpointID).second) {
      return webhookErr(e, 400, "duplicate-webhook", "Webhook ids must be unique.");
    }
    // Checked here so that the caller gets a 422 naming the endpoint; the same failure inside the
    // reconcile gives only a general 503.
    if (auto st = validateRuntimeDefinition(app, d); !st) {
      return webhookErr(e, 422, "invalid-webhook", d.EndpointID + ": " + st.error().message());
    }
  }
  // The hash is required even for an empty list, so a request without one cannot remove webhooks.
  if (req.stateHash.empty() || webhookRuntimeStateHash(req.definitions) != req.stateHash) {
    return webhookErr(e, 400, "state-hash-mismatch", "Webhook desired-state hash does not match its declarations.");
  }
  const bool snapshot = !req.snapshotHash.empty();
  if (!snapshot && body->size() > kMaxArtifactBytes) {
    return webhookErr(e, 413, "reconcile-too-large", "Webhook desired state exceeds 512 KiB.");
  }
  if (snapshot) {
    if (webhookRuntimeSnapshotHash(req.definitions) != req.snapshotHash) {
      return webhookErr(e, 400, "snapshot-hash-mismatch",
                        "Webhook credential snapshot hash does not match its declarations.");
    }
    // A row created without a given id would get one of its own, and the snapshot hash taken after
    // the write would not match.
    for (const auto& d : req.definitions) {
      if (d.RecordID.empty()) {
        return webhookErr(e, 400, "snapshot-record-missing", "Webhook snapshots must carry runtime record identities.");
      }
    }
  } else {
    // The state hash covers none of these three fields, so without a snapshot hash nothing would
    // vouch for them.
    for (const auto& d : req.definitions) {
      if (!d.RecordID.empty() || !d.SealedSecret.empty() || d.SecretConfigured) {
        return webhookErr(e, 400, "unexpected-snapshot", "Webhook artifacts cannot carry runtime snapshot state.");
      }
    }
  }
  auto changes = reconcileWebhookDefinitions(app, registrar, req.definitions, req.stateHash, req.snapshotHash);
  if (!changes) return webhookErr(e, 503, "reconcile-failed", "Webhook desired state could not be committed.");
  // Finalizing is skipped while the migration fence is up. A failure is only logged, since the
  // desired state is already committed; finalizeRoute can be called to try again.
  if (!migrationFenced(app)) {
    if (auto st = registrar.finalizeRetiredDeliveries(app); !st) {
      app.Logger().Warn("appwebhook: retired delivery reconcile finalization failed", {{"err", st.error()}});
    }
  }
  return writeJSONText(e, 200, changesJSON(req.stateHash, req.snapshotHash, *changes));
}

// Here finalizing is the whole request, so unlike in reconcileRoute its failure is returned, as a
// 503.
qs::Status finalizeRoute(qs::core::RequestEvent& e, Registrar& registrar) {
  if (auto st = registrar.finalizeRetiredDeliveriesWithFence(*e.App, true); !st) {
    return webhookErr(e, 503, "finalize-failed", "Retired webhook generations could not be finalized.");
  }
  return writeJSONText(e, 200, "{\"finalized\":true}");
}

}  // namespace

// Each handler holds its own shared_ptr copy, which keeps the registrar alive as long as the
// route. The superuser guard is bound route by route, so a route added here needs its own Bind.
void registerReconcileRoute(qs::core::ApiRouter& router, const std::shared_ptr<Registrar>& registrar) {
  router.GET("/api/tavix/webhooks-state", [registrar](qs::core::RequestEvent& e) { return stateRoute(e, *registrar); })
      .Bind(qs::apis::RequireSuperuserAuth());
  router
      .POST("/api/tavix/webhooks-reconcile",
            [registrar](qs::core::RequestEvent& e) { return reconcileRoute(e, *registrar); })
      .Bind(qs::apis::RequireSuperuserAuth());
  router
      .POST("/api/tavix/webhooks-finalize",
            [registrar](qs::core::RequestEvent& e) { return finalizeRoute(e, *registrar); })
      .Bind(qs::apis::RequireSuperuserAuth());
}

}  // namespace tavix::appwebhook
