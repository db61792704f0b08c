/*
 * Turns record changes, inbound webhooks and schedule fires into queued function invocations. The
 * three paths meet in enqueueInvocation: each builds an EnqueueRequest with a trigger name and an
 * event object. Record changes are caught around the write itself, so the write and its
 * invocations share one transaction. Schedule fires come from cron jobs and from a catch-up pass;
 * both go through enqueueScheduled, where a key per fire and a cursor stored on the function's row
 * keep one fire from being queued twice.
 */
#include "internal/appfunction/triggers.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "framework/core/base_app.h"
#include "framework/core/record.h"
#include "framework/tools/cron/cron.h"
#include "framework/tools/json/json.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/appfunction/collections.h"
#include "internal/appfunction/fence.h"
#include "internal/appfunction/queue.h"
#include "internal/appfunction/validation.h"
#include "internal/cronschedule/schedule.h"

namespace tavix::appfunction {

namespace core = qs::core;

namespace {

// Errors whose own text is kept as the drop reason; enqueueForRecord puts a prefix before the text
// of other errors.
bool dropReasonAsIs(const qs::Error& err) {
  return qs::is(err, ErrQueueFull) || qs::is(err, ErrPayloadTooLarge) || qs::is(err, ErrLineageRejected);
}

// The enqueue step of a record trigger, on an app inside a transaction.
qs::Status enqueueForRecord(core::App& tx, core::RecordEvent& e, std::string_view action,
                            const std::vector<Definition>& defs) {
  qs::Any previous;
  // The old row has to be read before e.Next(), because the write happens in there and the old
  // values would be gone afterwards. On a create, `previous` stays null.
  if (action == "update") {
    QS_ASSIGN_OR_RETURN(auto stored, tx.FindRecordById(e.Record->Collection(), e.Record->Id));
    previous = safeRecordExport(stored.get());
  }
  // Runs the rest of the hook chain and the write. If it fails, the function returns here and
  // nothing is queued.
  QS_TRY(e.Next());
  // Exported after the write, so the event carries what the later hooks left in the record.
  qs::Any record = safeRecordExport(e.Record.get());
  // A deleted record has no new state, so its export moves to `previous` and `record` becomes
  // null; changedFields then lists all its keys.
  if (action == "delete") {
    previous = record;
    record = qs::Any();
  }
  qs::Any::List changed;
  for (auto& name : changedFields(previous, record)) changed.emplace_back(std::move(name));
  EnqueueRequest req;
  req.Trigger = "record";
  req.Event = qs::Any(qs::Any::Map{{"type", qs::Any("record")},
                                   {"action", qs::Any(std::string(action))},
                                   {"collection", qs::Any(e.Record->Collection()->Name)},
                                   {"record", record},
                                   {"previous", previous},
                                   {"changedFields", qs::Any(std::move(changed))}});
  req.WebhookLineage = eventlineage::webhookLineage();
  req.Parent = lineageFromContext();
  // One request serves all the definitions. A failed enqueue neither stops the loop nor fails the
  // write: the reason is noted on the function's row and the user's change still goes through.
  for (const auto& def : defs) {
    auto id = enqueueInvocation(tx, req, def);
    if (id) continue;
    const std::string reason = dropReasonAsIs(id.error()) ? id.error().message()
                                                          : "Function enqueue failed: " + id.error().message();
    (void)markDrop(tx, def.RecordID, reason);
  }
  return qs::ok();
}

// One entry per matching trigger: the index lists a definition once per
// record trigger on the collection; keep those whose events include this
// one, so a definition with two such triggers gets two invocations.
std::vector<Definition> matchingRecordDefinitions(const Registrar& r, std::string_view action, const core::Record& record) {
  const std::string& collection = record.Collection()->Name;
  std::vector<Definition> defs;
  std::set<std::string> seen;
  for (const auto& def : r.recordDefinitions(collection)) {
    // Without this check a definition with two matching triggers, listed twice by the index, would
    // be added 2 x 2 = 4 times instead of twice.
    if (!seen.insert(def.ID).second) continue;
    for (const auto& t : triggersOf(def)) {
      if (t.Type != "record" || t.Collection != collection) continue;
      if (std::find(t.Events.begin(), t.Events.end(), action) != t.Events.end()) defs.push_back(def);
    }
  }
  return defs;
}

// Wraps one record write. Collections that allowedCollection refuses, such as qs_functions, go
// straight to e.Next(), as do writes that no definition listens to.
qs::Status runWithRecordInvocations(Registrar& r, std::string_view action, core::RecordEvent& e) {
  if (!e.Record || !e.Record->Collection() || !allowedCollection(e.Record->Collection()->Name)) return e.Next();
  std::shared_lock<std::shared_mutex> config;
  // Held until return, so it spans the matching, the transaction and the wake. A write nested in
  // an open transaction skips it: locking a shared_mutex again on a thread that already holds it
  // is undefined behaviour.
  if (!e.App->IsTransactional()) config = std::shared_lock(r.configMu);
  const std::vector<Definition> defs = matchingRecordDefinitions(r, action, *e.Record);
  if (defs.empty()) return e.Next();
  qs::Status st;
  if (e.App->IsTransactional()) {
    st = enqueueForRecord(*e.App, e, action, defs);
  } else {
    const core::AppPtr previous = e.App;
    st = previous->RunInTransaction([&](core::App& tx) -> qs::Status {
      // Points the event at the transaction, so that the rest of the chain, run by e.Next(), works
      // inside it together with the enqueue.
      e.App = core::sharedApp(tx);
      return enqueueForRecord(tx, e, action, defs);
    });
    // Put back on success and on failure alike, because the transaction is over once
    // RunInTransaction has returned.
    e.App = previous;
  }
  if (!st) return st;
  r.wake();
  return qs::ok();
}

// Text that does not parse, or that is not an object, gives an empty map, so the fire at hand
// counts as not yet seen.
qs::Any::Map readCursors(const core::Record& row) {
  auto parsed = qs::json::parseAny(row.GetString("scheduleCursors"));
  if (!parsed || !parsed->isMap()) return {};
  return parsed->asMap();
}

// Sets one cursor of a function row in a single statement that touches
// nothing else: a save of the whole row, read before, would write back a
// deployment that committed in between (its definition, state hash and
// generation). A stored value that is not an object counts as none. The
// cursor id is hexadecimal, so it needs no quoting inside the path.
qs::Status writeCursor(core::App& app, std::string_view rowId, std::string_view cursor, std::string_view key) {
  QS_ASSIGN_OR_RETURN(auto db, app.NonconcurrentDB());
  // Builds a JSON path with a quoted key: cursor 1a2b gives $."1a2b". json_set adds the key when
  // it is absent and overwrites it otherwise.
  std::string path = "$.\"";
  path += cursor;
  path += '"';
  // json_valid is tested first because json_type raises an error on malformed text. A NULL column
  // also ends in the ELSE branch and starts from an empty object.
  QS_TRY(db->NewQuery("UPDATE {{qs_functions}} SET [[scheduleCursors]] = json_set(CASE WHEN json_valid("
                      "[[scheduleCursors]]) THEN (CASE json_type([[scheduleCursors]]) WHEN 'object' THEN "
                      "[[scheduleCursors]] ELSE '{}' END) ELSE '{}' END, {:path}, {:key}) WHERE [[id]] = {:id}")
             .Bind("path", path)
             .Bind("key", std::string(key))
             .Bind("id", std::string(rowId))
             .Execute());
  return qs::ok();
}

}  // namespace

qs::Any safeRecordExport(const core::Record* record) {
  if (!record) return qs::Any();
  // The visibility flag is set on a clone, so the caller's record keeps its own setting for later
  // exports.
  auto copy = record->Clone();
  copy->IgnoreEmailVisibility(true);
  return qs::Any(copy->PublicExport());
}

std::vector<std::string> changedFields(const qs::Any& previous, const qs::Any& record) {
  static const qs::Any::Map kEmpty;
  const auto& before = previous.isMap() ? previous.asMap() : kEmpty;
  const auto& after = record.isMap() ? record.asMap() : kEmpty;
  // With before {a:1, b:2} and after {a:1, c:3}, the first loop adds c, the second adds b, and the
  // set returns them sorted as b, c. A null side counts as an empty map.
  std::set<std::string> out;
  for (const auto& [k, v] : after) {
    auto it = before.find(k);
    if (it == before.end() || !(it->second == v)) out.insert(k);
  }
  for (const auto& [k, v] : before) {
    if (!after.contains(k)) out.insert(k);
  }
  return {out.begin(), out.end()};
}

// Each hook holds its own shared_ptr, so the registrar lives at least as long as the hooks bound
// here.
void bindRecordTriggers(const std::shared_ptr<Registrar>& r, core::App& app) {
  app.OnRecordCreateExecute().BindFunc([r](core::RecordEvent& e) { return runWithRecordInvocations(*r, "create", e); });
  app.OnRecordUpdateExecute().BindFunc([r](core::RecordEvent& e) { return runWithRecordInvocations(*r, "update", e); });
  app.OnRecordDeleteExecute().BindFunc([r](core::RecordEvent& e) { return runWithRecordInvocations(*r, "delete", e); });
}

qs::Result<std::string> EnqueueWebhook(core::App& app, const Registrar& r, std::string_view functionId,
                                       std::string_view endpointId, std::string_view eventId, std::string_view eventType,
                                       const qs::Any& payload, const std::optional<std::string>& rawBody,
                                       const eventlineage::WebhookLineage& lineage) {
  // The loaded index holds only rows that read back as valid definitions,
  // so there is nothing to decode or check here; a function it lacks reads
  // as a missing row did.
  const std::optional<Definition> def = r.definition(functionId);
  if (!def) {
    const qs::Error missing(qs::sqldb::ErrNoRows);
    return qs::fail(qs::Error::wrapWithText(
        fmt::format("webhook function {} is not deployed: {}", qs::textfmt::quote(functionId), missing.message()),
        missing));
  }
  qs::Any::Map event{{"type", qs::Any("webhook")},
                     {"endpointId", qs::Any(std::string(endpointId))},
                     {"eventId", qs::Any(std::string(eventId))},
                     {"eventType", qs::Any(std::string(eventType))},
                     {"payload", payload}};
  // The key is present only when a raw body was given, so an absent body differs from an empty
  // one.
  if (rawBody) event.emplace("rawBody", qs::Any(*rawBody));
  EnqueueRequest req;
  req.Trigger = "webhook";
  req.Event = qs::Any(std::move(event));
  req.WebhookLineage = lineage;
  return enqueueInvocation(app, req, *def);
}

std::vector<std::string> reconcileSchedules(Registrar& r, const std::vector<std::string>& previous,
                                            const std::vector<Definition>& defs) {
  auto& cron = r.app().Cron();
  // The old jobs go first because ids are reused: a changed schedule at the same position gets the
  // same id, and removing afterwards would delete the new job.
  for (const auto& id : previous) cron.Remove(id);
  std::vector<std::string> registered;
  for (const auto& def : defs) {
    const auto& triggers = triggersOf(def);
    for (size_t i = 0; i < triggers.size(); ++i) {
      const Trigger& t = triggers[i];
      if (t.Type != "schedule") continue;
      // The index counts triggers of all types: with an http trigger first and a schedule second,
      // the id ends in ":1".
      const std::string id = fmt::format("tavix-function:{}:{}", def.ID, i);
      const std::string expr = cronschedule::scheduleExpr(def.ID, t.Schedule, static_cast<int>(t.JitterMinutes));
      // The trigger and definition are copied since the job outlives this loop; the registrar is
      // held by reference and must outlive the job.
      auto st = cron.Add(id, expr, [&r, t, def] {
        // Tested at each fire, not at registration, so a fence raised later also stops jobs that
        // are already registered.
        if (migrationFenced(r.app())) return;
        // Cut to the minute, so a job that starts some seconds late still yields the same key:
        // 12:05:07 becomes 12:05:00.
        const auto now = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());
        enqueueScheduled(r, t, def, std::chrono::sys_seconds(now));
      });
      if (st) registered.push_back(id);
    }
  }
  return registered;
}

// Offers just the latest fire of each schedule trigger, however many were missed; enqueueScheduled
// drops it if the cursor already names it.
void catchupSchedules(Registrar& r) {
  if (migrationFenced(r.app())) return;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (const auto& def : r.scheduleDefinitions()) {
    for (const auto& t : triggersOf(def)) {
      if (t.Type != "schedule") continue;
      enqueueScheduled(r, t, def,
                       cronschedule::mostRecentScheduleFire(def.ID, now, t.Schedule, static_cast<int>(t.JitterMinutes)));
    }
  }
}

void enqueueScheduled(Registrar& r, const Trigger& trigger, const Definition& def, std::chrono::sys_seconds fireAt) {
  core::App& app = r.app();
  const int jitter = static_cast<int>(trigger.JitterMinutes);
  // The cursor depends on schedule and jitter, not on the trigger's position, so reordering
  // triggers keeps it. validateDefinition refuses two triggers of one function with the same pair,
  // which would share a cursor.
  const std::string cursor = cronschedule::scheduleCursorID(trigger.Schedule, jitter);
  const std::string key = cronschedule::scheduledKey(def.ID, cursor, fireAt);
  auto row = app.FindRecordById(kFunctionsCollection, def.RecordID);
  if (!row) return;
  auto cursors = readCursors(**row);
  if (auto it = cursors.find(cursor); it != cursors.end() && it->second.isString() && it->second.asString() == key) {
    return;
  }
  EnqueueRequest req;
  req.Trigger = "schedule";
  req.Event = qs::Any(qs::Any::Map{{"type", qs::Any("schedule")},
                                   {"schedule", qs::Any(trigger.Schedule)},
                                   {"fireAt", qs::Any(cronschedule::formatFireTime(fireAt))}});
  req.ScheduledKey = key;
  auto id = enqueueInvocation(app, req, def);
  if (!id) {
    auto invocations = app.FindCachedCollectionByNameOrId(kInvocationsCollection);
    // A failed enqueue may mean that this fire was queued earlier but its cursor was not written.
    // An invocation with the same key settles that, and no drop is recorded then.
    auto existing = invocations ? app.FindFirstRecordByData(*invocations, "scheduledKey", qs::Any(key))
                                : qs::Result<core::RecordPtr>(std::unexpected(invocations.error()));
    if (!existing) {
      // A full queue is not logged, but it is still recorded as a drop on the function's row.
      if (!qs::is(id.error(), ErrQueueFull)) {
        app.Logger().Warn("appfunction: schedule enqueue failed", {{"function", def.ID}, {"err", id.error().message()}});
      }
      (void)markDrop(app, def.RecordID, id.error().message());
    }
  }
  // The cursor is written after the enqueue: if the process stops in between, the fire is tried
  // again and its key identifies it. It also advances after a failed enqueue, so the same dropped
  // fire is not offered again.
  if (r.seams.cursorWrite) r.seams.cursorWrite();
  (void)writeCursor(app, def.RecordID, cursor, key);
  if (id) r.wake();
}

}  // namespace tavix::appfunction
