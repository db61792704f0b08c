// The owner's view of the runtime: the deployed functions with their
// readiness, the latest invocations and the queue's usage.

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "framework/core/record.h"
#include "framework/tools/json/json.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/types/date_time.h"
#include "internal/appfunction/bounded_logs.h"
#include "internal/appfunction/collections.h"
#include "internal/appfunction/http_invoke.h"
#include "internal/appfunction/management.h"
#include "internal/appfunction/queue.h"
#include "internal/appfunction/routes.h"

namespace tavix::appfunction {

namespace core = qs::core;

namespace {

// Writes one function with its keys in alphabetical order, a new key belongs in its sorted place.
// The drop and last-run keys come from the stored record and are left out, not written as null,
// when row is null.
void writeFunction(qs::json::Writer& w, const RuntimeDefinition& def, const std::set<std::string>& readySecrets,
                   const core::RecordPtr& row) {
  w.beginObject();
  w.key("bundleHash");
  w.string(def.BundleHash);
  w.key("capabilities");
  w.raw(capabilitiesJSON(def.Caps));
  if (row) {
    w.key("droppedCount");
    w.integer(row->GetInt("droppedCount"));
  }
  w.key("enabled");
  w.boolean(def.Enabled);
  w.key("generation");
  w.integer(def.Generation);
  w.key("id");
  w.string(def.ID);
  if (row) {
    w.key("lastDroppedAt");
    w.string(row->GetString("lastDroppedAt"));
    w.key("lastError");
    w.string(row->GetString("lastError"));
    w.key("lastStatus");
    w.string(row->GetString("lastStatus"));
  }
  w.key("name");
  w.string(def.Name);
  w.key("secretReadiness");
  w.beginObject();
  // Works on a copy, so the definition keeps its own order. Sorting first is what lets std::unique
  // remove repeats: B, A, B becomes A, B, and no key is written twice into the object.
  std::vector<std::string> names = def.Caps.Secrets.value_or(std::vector<std::string>{});
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const auto& name : names) {
    w.key(name);
    w.boolean(readySecrets.contains(name));
  }
  w.endObject();
  w.key("specHash");
  w.string(def.SpecHash);
  w.key("triggers");
  w.raw(triggersJSON(def.Triggers));
  w.endObject();
}

// The columns an invocation of the list is answered with; its payload,
// result and captured grants (up to a few MiB a row) are never read.
constexpr std::string_view kListedColumns[] = {"id",         "invocationId", "functionId", "trigger",   "status",
                                               "attempt",    "lastErrorCode", "lastError", "durationMs", "replayOf",
                                               "created",    "startedAt",    "finishedAt", "logs"};

// Newest first, with the id breaking ties between rows created at the same moment, so the cut at
// 100 is stable. The returned records carry only the listed columns, so they suit invocationItem
// but not code that reads the payload or saves the row.
qs::Result<std::vector<core::RecordPtr>> latestInvocations(core::App& app, const core::CollectionConstPtr& invocations) {
  QS_ASSIGN_OR_RETURN(auto query, app.RecordQuery(invocations));
  query.Select(std::vector<std::string>(std::begin(kListedColumns), std::end(kListedColumns)))
      .OrderBy({"[[created]] DESC", "[[id]] DESC"})
      .Limit(100);
  QS_ASSIGN_OR_RETURN(auto rows, query.All());
  return core::newRecordsFromRows(invocations, rows);
}

// The creation time of the oldest pending or running invocation, when
// there is one.
std::optional<std::string> oldestActiveCreated(core::App& app, const core::CollectionConstPtr& invocations) {
  // A failed query and an empty queue both give nullopt; the caller then leaves the age fields out
  // instead of failing the projection.
  auto query = app.RecordQuery(invocations);
  if (!query) return std::nullopt;
  query->Select({"[[created]]"})
      .AndWhere(qs::sqldb::NewExp("[[status]] IN ('pending', 'running')"))
      .OrderBy({"[[created]] ASC", "[[id]] ASC"})
      .Limit(1);
  auto created = query->Column();
  if (!created || created->empty()) return std::nullopt;
  return created->front().toText();
}

// Turns a record into an answer item by walking the same list that chose the columns, so a name
// added to kListedColumns is both selected and answered. A new numeric column must also join the
// GetInt branch, or it is answered as text.
qs::Any invocationItem(const core::Record& row) {
  qs::Any::Map m;
  for (std::string_view key : kListedColumns) {
    if (key == "id") {
      m.emplace(key, qs::Any(row.Id));
    } else if (key == "attempt" || key == "durationMs") {
      m.emplace(key, qs::Any(row.GetInt(key)));
    } else {
      m.emplace(key, qs::Any(row.GetString(key)));
    }
  }
  return qs::Any(std::move(m));
}

}  // namespace

// Only definitions and the invocation list are required, and their failure answers 503. Secrets,
// function records and the counter are extras: when one cannot be read, its part of the answer is
// reduced and the rest is still sent.
qs::Status runtimeProjection(Registrar&, core::RequestEvent& e) {
  core::App& app = *e.App;
  auto defs = currentDefinitions(app);
  if (!defs) return functionError(e, 503, "read-failed", "Function definitions could not be read.");
  std::set<std::string> readySecrets;
  // If the secrets cannot be read, the set stays empty and each declared secret is shown as not
  // ready.
  if (auto secrets = app.FindCachedCollectionByNameOrId(kSecretsCollection)) {
    if (auto rows = app.FindAllRecords(*secrets)) {
      for (const auto& row : *rows) {
        // Ready here means that a ciphertext is stored. Nothing is decrypted, unlike in
        // handleReadiness, so the two routes can disagree about a secret whose ciphertext no
        // longer opens.
        if (!row->GetString("ciphertext").empty()) readySecrets.insert(row->GetString("name"));
      }
    }
  }
  auto functions = app.FindCachedCollectionByNameOrId(kFunctionsCollection);
  auto invocations = app.FindCachedCollectionByNameOrId(kInvocationsCollection);
  auto latest = invocations ? latestInvocations(app, *invocations)
                            : qs::Result<std::vector<core::RecordPtr>>(std::unexpected(invocations.error()));
  if (!latest) return functionError(e, 503, "read-failed", "Function history could not be read.");

  qs::json::Writer w;
  w.beginObject();
  w.key("functions");
  w.beginArray();
  for (const auto& def : *defs) {
    // Stays null when the definition has no record id or the lookup fails; the function is still
    // listed, without its run state.
    core::RecordPtr row;
    if (functions && !def.RecordID.empty()) {
      if (auto found = app.FindRecordById(*functions, def.RecordID)) row = *found;
    }
    writeFunction(w, def, readySecrets, row);
  }
  w.endArray();
  w.key("invocations");
  w.beginArray();
  // The answer is built in memory, so an item that cannot be encoded ends the handler before any
  // of it has been sent.
  for (const auto& row : *latest) QS_TRY(w.value(invocationItem(*row)));
  w.endArray();
  w.key("usage");
  w.beginObject();
  // queueCounter creates the row when it is missing, so this otherwise reading route can cause a
  // write. On failure usage is an empty object.
  if (auto counter = queueCounter(app)) {
    const auto& c = *counter;
    w.key("activeBytes");
    w.integer(c->GetInt("activeBytes"));
    w.key("activeRows");
    w.integer(c->GetInt("activeRows"));
    if (invocations) {
      // The bound is formatted as text and compared with the created column, which selects by
      // creation time and not by when the run died. A run created 25 hours ago that died an hour
      // ago is not counted.
      const std::string since = qs::types::NowDateTime().Add(-std::chrono::hours(24)).String();
      if (auto dead = app.CountRecords(*invocations, {qs::sqldb::NewExp("[[status]] = 'dead' AND [[created]] >= {:since}",
                                                                        {{"since", since}})})) {
        w.key("failuresLast24Hours");
        w.integer(*dead);
      }
    }
    w.key("historyBytes");
    w.integer(c->GetInt("historyBytes"));
    w.key("historyRows");
    w.integer(c->GetInt("historyRows"));
    w.key("limits");
    // Passing through runtimeQuotaFromCounter shows the limits that enqueueing applies, with the
    // default in place of a stored value below 1.
    w.raw(runtimeQuotaJSON(runtimeQuotaFromCounter(c.get())));
    const auto oldest = invocations ? oldestActiveCreated(app, *invocations) : std::nullopt;
    // No active row becomes a zero time, which the check below uses to omit both oldest-active
    // keys.
    const auto created = oldest ? qs::types::DateTime::parse(*oldest) : qs::types::DateTime();
    if (!created.IsZero()) {
      const auto at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(created.Time());
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - at);
      w.key("oldestActiveAgeSeconds");
      // A creation time ahead of the present clock would give a negative age, for example -3
      // seconds, which is shown as 0. Fractions are cut off, so 1.9 seconds is shown as 1.
      w.integer(std::max<int64_t>(age.count(), 0));
      w.key("oldestActiveAt");
      w.string(formatRFC3339Nano(at));
    }
  }
  w.endObject();
  w.endObject();
  return answerJSON(e, 200, w.take());
}

}  // namespace tavix::appfunction
