// The deploy reconcile: a whole deployment replaces the stored one in one
// transaction, or nothing of it is kept.

#include <chrono>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "framework/tools/json/json.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/appfunction/collections.h"
#include "internal/appfunction/history.h"
#include "internal/appfunction/queue.h"
#include "internal/appfunction/registrar.h"
#include "internal/appfunction/validation.h"
#include "internal/cronschedule/schedule.h"

namespace tavix::appfunction {

namespace core = qs::core;

namespace {

// The stored cursors; a value that is not an object of texts reads as none.
qs::Any::Map readCursors(const core::Record& row) {
  // A value that does not parse reads as no cursors instead of failing the deploy; the schedules
  // of that function are then treated as new.
  auto parsed = qs::json::parse(row.GetString("scheduleCursors"));
  if (!parsed || !parsed->is_object()) return {};
  qs::Any::Map out;
  for (const auto& item : parsed->get_object()) {
    // One value that is not a text discards the whole map, including the entries already copied,
    // so a half-readable value is never used.
    if (!item.value().is_string()) return {};
    out.insert_or_assign(std::string(item.key()), qs::Any(std::string(item.value().get_string())));
  }
  return out;
}

// A new schedule starts at its most recent fire, so a deploy never catches
// up on fires from before it.
std::string cursorsWithNewSchedules(const core::Record& row, const RuntimeDefinition& def) {
  // The stored cursors are the starting point and entries are only added here, so one whose
  // schedule is no longer declared stays in the row.
  qs::Any::Map cursors = readCursors(row);
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (const auto& t : triggersOf(def)) {
    if (t.Type != "schedule") continue;
    const int jitter = static_cast<int>(t.JitterMinutes);
    // The ID is taken from the schedule text and the jitter alone, so two triggers of a function
    // with the same pair share one cursor.
    const std::string cursor = cronschedule::scheduleCursorID(t.Schedule, jitter);
    auto it = cursors.find(cursor);
    // A cursor already in use keeps its place, so deploying again does not move a running
    // schedule. An empty text counts as missing.
    if (it != cursors.end() && it->second.isString() && !it->second.asString().empty()) continue;
    const auto fire = cronschedule::mostRecentScheduleFire(def.ID, now, t.Schedule, jitter);
    cursors.insert_or_assign(cursor, qs::Any(cronschedule::scheduledKey(def.ID, cursor, fire)));
  }
  auto text = qs::json::marshal(qs::Any(std::move(cursors)));
  return text ? *text : "{}";
}

// Inserts or updates the row of one definition. A failure is returned to the caller, whose
// transaction then drops the rows written before it.
qs::Status writeDefinition(core::App& tx, const core::CollectionConstPtr& collection,
                           const std::map<std::string, core::RecordPtr, std::less<>>& stored,
                           const RuntimeDefinition& def, const std::string& stateHash) {
  auto found = stored.find(def.ID);
  const bool isNew = found == stored.end();
  core::RecordPtr row = isNew ? core::NewRecord(collection) : found->second;
  if (!def.RecordID.empty()) {
    // A given record ID becomes the ID of a new row, but for a stored function it must equal the
    // ID the row already has. Without one, the row keeps its own.
    if (!isNew && row->Id != def.RecordID) {
      return qs::fail(fmt::format("function {} record identity mismatch", qs::textfmt::quote(def.ID)));
    }
    row->Set("id", qs::Any(def.RecordID));
  }
  int64_t generation = isNew ? 0 : row->GetInt("generation");
  // This comparison must come before the hashes are set below, or they would always match. A new
  // row gets generation 1; a changed spec or bundle hash moves 1 to 2; an equal deploy leaves it
  // as it is.
  if (isNew || row->GetString("specHash") != def.SpecHash || row->GetString("bundleHash") != def.BundleHash) {
    ++generation;
  }
  row->Set("functionId", qs::Any(def.ID));
  row->Set("name", qs::Any(def.Name));
  row->Set("entry", qs::Any(def.Entry));
  row->Set("enabled", qs::Any(def.Enabled));
  row->Set("triggers", qs::Any(triggersJSON(def.Triggers)));
  row->Set("capabilities", qs::Any(capabilitiesJSON(def.Caps)));
  row->Set("limits", qs::Any(limitsJSON(def.Lim)));
  row->Set("bundleHash", qs::Any(def.BundleHash));
  row->Set("specHash", qs::Any(def.SpecHash));
  row->Set("stateHash", qs::Any(stateHash));
  row->Set("generation", qs::Any(generation));
  row->Set("scheduleCursors", qs::Any(cursorsWithNewSchedules(*row, def)));
  row->Set("lastStatus", qs::Any(def.Enabled ? "ready" : "disabled"));
  if (auto st = tx.Save(row); !st) {
    return qs::fail(qs::Error::wrap(fmt::format("save function {}", qs::textfmt::quote(def.ID)), st.error()));
  }
  return qs::ok();
}

// Runs inside the transaction of reconcileDefinitions. Definitions are written first, then
// functions missing from the deployment are removed, and the result is read back and checked last.
qs::Status rewriteDeployment(Registrar& r, core::App& tx, const std::vector<RuntimeDefinition>& defs,
                             const std::string& stateHash, const std::optional<RuntimeQuota>& quota) {
  // Without a quota the stored limits stay untouched.
  if (quota) {
    QS_ASSIGN_OR_RETURN(auto counter, queueCounter(tx));
    setRuntimeQuota(*counter, *quota);
    QS_TRY(tx.Save(counter));
  }
  QS_ASSIGN_OR_RETURN(auto collection, tx.FindCachedCollectionByNameOrId(kFunctionsCollection));
  QS_ASSIGN_OR_RETURN(auto rows, tx.FindAllRecords(collection));
  std::map<std::string, core::RecordPtr, std::less<>> stored;
  // The map is filled before any write, so the removal loop below sees just the functions stored
  // before this deploy.
  for (const auto& row : rows) stored.emplace(row->GetString("functionId"), row);

  std::set<std::string, std::less<>> wanted;
  for (const auto& def : defs) {
    wanted.insert(def.ID);
    QS_TRY(writeDefinition(tx, collection, stored, def, stateHash));
  }
  for (const auto& [functionId, row] : stored) {
    if (wanted.contains(functionId)) continue;
    // The queue is emptied through the same transaction as the delete, so the stored invocations
    // and the function row change together or not at all.
    QS_TRY(cancelFunctionInvocations(r, tx, functionId, "Function was removed by a release."));
    QS_TRY(tx.Delete(row));
  }
  // Reading the rows back through the transaction proves that what was stored hashes to what the
  // caller announced. A mismatch is an error and so undoes every write above.
  QS_ASSIGN_OR_RETURN(auto current, currentDefinitions(tx));
  if (runtimeStateHash(current) != stateHash) return qs::fail("stored function state hash mismatch");
  return qs::ok();
}

}  // namespace

qs::Status reconcileDefinitions(Registrar& r, const std::vector<RuntimeDefinition>& defs,
                                const std::string& stateHash, const std::optional<RuntimeQuota>& quota) {
  // The graph is checked before the lock and the transaction, so a refused deployment changes
  // nothing.
  QS_TRY(validateFunctionGraph(defs));
  // Taken before the guard below is built and therefore released after it: the suppress flag is
  // cleared while the lock is still held.
  std::unique_lock deploy(r.configMu);
  r.suppress.store(true);
  // Clears the flag on each way out, an exception included.
  struct Unsuppress {
    Registrar& r;
    ~Unsuppress() { r.suppress.store(false); }
  } unsuppress{r};
  // A new quota is saved through the counter model, so its commit makes the
  // registrar forget the old concurrency limit.
  return r.app().RunInTransaction(
      [&](core::App& tx) { return rewriteDeployment(r, tx, defs, stateHash, quota); });
}

qs::Status cancelFunctionInvocations(Registrar& r, core::App& app, std::string_view functionId,
                                     std::string_view message) {
  QS_ASSIGN_OR_RETURN(auto collection, app.FindCachedCollectionByNameOrId(kInvocationsCollection));
  // The offset stays 0 because finished rows no longer match the filter, so the next query starts
  // with the remaining ones. With 250 open rows the queries return 100, 100, 50 and then none.
  while (true) {
    QS_ASSIGN_OR_RETURN(auto rows,
                        app.FindRecordsByFilter(collection,
                                                "functionId = {:functionId} && (status = 'pending' || "
                                                "status = 'running')",
                                                "id", 100, 0, {{{"functionId", std::string(functionId)}}}));
    if (rows.empty()) return qs::ok();
    for (const auto& row : rows) {
      r.cancelActive(row->GetString("invocationId"));
      // This must move the row out of pending and running, or the loop would fetch it again. The
      // first failure ends the loop.
      QS_TRY(terminalize(app, *row, "cancelled", "function-removed", message, std::nullopt));
    }
  }
}

}  // namespace tavix::appfunction
