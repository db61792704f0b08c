/*
 * Describes the function collections as a table of Layout rows and brings a database up to it.
 * ensureCollections first creates whichever collections are absent, then runs the upgrade steps,
 * which load a collection by name, change it in memory and save it only if something differed.
 * Creation has to come first, because an upgrade step returns an error when its collection cannot
 * be found. New collections already carry the fields that the upgrades would append, so one path
 * serves both a first start and later ones.
 */
#include "internal/appfunction/collections.h"

#include <fmt/format.h>

#include "framework/core/field_autodate.h"
#include "framework/core/field_bool.h"
#include "framework/core/field_date.h"
#include "framework/core/field_json.h"
#include "framework/core/field_number.h"
#include "framework/core/field_text.h"

namespace tavix::appfunction {

namespace core = qs::core;

namespace {

// A field of type F with that name, the rest set by `setup`.
template <class F, class Setup>
core::FieldPtr field(std::string name, Setup setup) {
  // Built as the concrete F so that setup can reach members the base type lacks, then returned as
  // the general pointer. setup runs before the return, so the lambdas below may capture their
  // arguments by reference.
  auto f = std::make_shared<F>();
  f->Name = std::move(name);
  setup(*f);
  return f;
}

// The two flags sit side by side and are easy to swap: textField("leaseOwner", 100, false, true)
// is optional and hidden, not required.
core::FieldPtr textField(std::string name, int64_t max, bool required = false, bool hidden = false) {
  return field<core::TextField>(std::move(name), [&](core::TextField& f) {
    f.Max = max;
    f.Required = required;
    f.Hidden = hidden;
  });
}

// Whole numbers from 0 up. No upper bound is set here; the ranges of the quota limits are checked
// by validRuntimeQuota.
core::FieldPtr countField(std::string name) {
  return field<core::NumberField>(std::move(name), [](core::NumberField& f) {
    f.OnlyInt = true;
    f.Min = 0;
  });
}

core::FieldPtr boolField(std::string name) {
  return field<core::BoolField>(std::move(name), [](core::BoolField&) {});
}

core::FieldPtr jsonField(std::string name, int64_t maxSize, bool required = false, bool hidden = false) {
  return field<core::JSONField>(std::move(name), [&](core::JSONField& f) {
    f.MaxSize = maxSize;
    f.Required = required;
    f.Hidden = hidden;
  });
}

core::FieldPtr dateField(std::string name, bool hidden = false) {
  return field<core::DateField>(std::move(name), [&](core::DateField& f) { f.Hidden = hidden; });
}

// The time is set on creation in both uses; onUpdate is what tells "updated" (true) from "created"
// (false).
core::FieldPtr autodateField(std::string name, bool onUpdate) {
  return field<core::AutodateField>(std::move(name), [&](core::AutodateField& f) {
    f.OnCreate = true;
    f.OnUpdate = onUpdate;
  });
}

struct Layout {
  std::string_view name;
  // A function rather than a stored list, so that each call builds new field objects. The upgrades
  // edit fields through their pointers, and shared objects would carry such an edit into another
  // collection.
  std::vector<core::FieldPtr> (*fields)();
  std::vector<std::string> indexes;
};

// triggers and limits are optional because their texts can be null and {}: triggersJSON writes
// null for an absent list, limitsJSON writes {} when both limits are 0. capabilities can be
// required, since its text always holds a database object.
std::vector<core::FieldPtr> functionFields() {
  return {textField("functionId", 63, true), textField("name", 200, true), textField("entry", 240, true),
          boolField("enabled"), jsonField("triggers", 262144), jsonField("capabilities", 262144, true),
          jsonField("limits", 16384), textField("bundleHash", 64, true), textField("specHash", 64, true),
          textField("stateHash", 64, true), countField("generation"), countField("droppedCount"),
          dateField("lastDroppedAt"), jsonField("scheduleCursors", 65536, false, true),
          textField("lastStatus", 100), textField("lastError", 1000)};
}

// A row carries its own bundleHash and capturedCapabilities beside functionId, so it does not
// depend on what the function's row holds later. status, nextAttemptAt and scheduledKey are named
// in the index texts of layouts(), so renaming one means changing both places.
std::vector<core::FieldPtr> invocationFields() {
  return {textField("invocationId", 100, true),
          textField("functionId", 63, true),
          textField("trigger", 20, true),
          textField("bundleHash", 64, true),
          jsonField("capturedCapabilities", 262144, true, true),
          jsonField("payload", 2097152, true, true),
          countField("payloadBytes"),
          textField("status", 20, true),
          countField("attempt"),
          textField("leaseOwner", 100, false, true),
          dateField("leaseExpiresAt", true),
          dateField("nextAttemptAt"),
          jsonField("lineage", 65536, true, true),
          textField("scheduledKey", 200, false, true),
          textField("replayOf", 100),
          textField("lastErrorCode", 100),
          textField("lastError", 1000),
          jsonField("result", 1048576, false, true),
          textField("logs", 65536, false, true),
          countField("durationMs"),
          countField("resultBytes"),
          dateField("startedAt"),
          dateField("finishedAt"),
          autodateField("created", false),
          autodateField("updated", true)};
}

// The limit and e-mail fields, in the order the counter upgrade appends
// them.
std::vector<core::FieldPtr> counterUpgradeFields() {
  // Has to stay a subset of counterFields: this list reaches existing databases, the other new
  // ones, so a new counter field belongs in both. The order differs, as both bucket fields come
  // before the four e-mail counts here.
  return {countField("limitFunctions"),     countField("limitConcurrency"),    countField("limitQueueRows"),
          countField("limitQueueBytes"),    countField("limitHistoryRows"),    countField("limitHistoryBytes"),
          textField("emailMinuteBucket", 20), textField("emailDayBucket", 20), countField("emailMinuteMessages"),
          countField("emailMinuteRecipients"), countField("emailDayMessages"), countField("emailDayRecipients")};
}

// Usage counts and the limits they are held against share one row, and the unique index on scope
// allows one row per scope.
std::vector<core::FieldPtr> counterFields() {
  return {textField("scope", 100, true),
          countField("activeRows"),
          countField("activeBytes"),
          countField("historyRows"),
          countField("historyBytes"),
          countField("limitFunctions"),
          countField("limitConcurrency"),
          countField("limitQueueRows"),
          countField("limitQueueBytes"),
          countField("limitHistoryRows"),
          countField("limitHistoryBytes"),
          textField("emailMinuteBucket", 20),
          countField("emailMinuteMessages"),
          countField("emailMinuteRecipients"),
          textField("emailDayBucket", 20),
          countField("emailDayMessages"),
          countField("emailDayRecipients")};
}

std::vector<core::FieldPtr> secretFields() {
  return {textField("name", 64, true), textField("ciphertext", 32768, true, true),
          textField("fingerprint", 64, false, true)};
}

// The cap on result is the constant that upgradeAtomicResultCap raises older collections to, so
// new and upgraded databases accept the same sizes.
std::vector<core::FieldPtr> atomicKeyFields() {
  return {textField("key", 200, true, true), jsonField("result", kMaxAtomicResultBytes, false, true),
          autodateField("created", false)};
}

std::vector<core::FieldPtr> effectFields() {
  return {textField("key", 200, true, true), textField("kind", 50, true), textField("status", 20, true),
          dateField("leaseExpiresAt", true), autodateField("created", false)};
}

// Built once, on the first call, and kept for the life of the program, so the returned reference
// stays valid. The index texts spell out the table names instead of using the constants, so a
// renamed collection needs both changed.
const std::vector<Layout>& layouts() {
  // The schedule index covers only rows with a scheduledKey. The field is optional, and without
  // the WHERE clause a second row with an empty key would clash with the first; two rows with the
  // same non-empty key still do.
  static const std::vector<Layout> all = {
      {kFunctionsCollection, functionFields,
       {"CREATE UNIQUE INDEX idx_qs_functions_id ON qs_functions (functionId)"}},
      {kInvocationsCollection, invocationFields,
       {"CREATE UNIQUE INDEX idx_qs_function_invocations_id ON qs_function_invocations (invocationId)",
        "CREATE INDEX idx_qs_function_invocations_due ON qs_function_invocations (status, nextAttemptAt)",
        "CREATE UNIQUE INDEX idx_qs_function_invocations_schedule ON qs_function_invocations (scheduledKey) WHERE "
        "scheduledKey != ''"}},
      {kCountersCollection, counterFields,
       {"CREATE UNIQUE INDEX idx_qs_function_counters_scope ON qs_function_queue_counters (scope)"}},
      {kSecretsCollection, secretFields,
       {"CREATE UNIQUE INDEX idx_qs_function_secrets_name ON qs_function_secrets (name)"}},
      {kAtomicKeysCollection, atomicKeyFields,
       {"CREATE UNIQUE INDEX idx_qs_function_atomic_key ON qs_function_atomic_keys (key)"}},
      {kEffectsCollection, effectFields,
       {"CREATE UNIQUE INDEX idx_qs_function_effect_key ON qs_function_effects (key)"}},
  };
  return all;
}

// A collection that exists is skipped whole, even if its fields or indexes differ from the layout.
// New fields therefore need an upgrade step too, and an index changed in layouts() reaches only
// new collections. A failure stops the loop without undoing earlier creations, and the next run
// goes on from there.
qs::Status createMissing(core::App& app) {
  for (const auto& layout : layouts()) {
    if (app.FindCollectionByNameOrId(layout.name)) continue;
    auto c = core::NewBaseCollection(std::string(layout.name));
    c->System = true;
    for (const auto& f : layout.fields()) c->Fields.Add(f);
    c->Indexes = layout.indexes;
    // A table left from before a full `migrate down` keeps its rows.
    c->AdoptExistingTable(true);
    if (auto st = app.Save(c); !st) return qs::fail(qs::Error::wrap(fmt::format("create {}", layout.name), st.error()));
  }
  return qs::ok();
}

// Appends each field the collection lacks; whether any was added.
bool appendMissing(core::Collection& c, const std::vector<core::FieldPtr>& fields) {
  // Compares names only: a field that exists with another type, size or flag is left as it is,
  // which is why the result cap and the Required flags have steps of their own. The change is in
  // memory until the caller saves the collection.
  bool added = false;
  for (const auto& f : fields) {
    if (c.Fields.GetByName(f->GetName())) continue;
    c.Fields.Add(f);
    added = true;
  }
  return added;
}

// The text in what follows the collection's name directly, so it brings its own leading space: "
// lease" gives "upgrade qs_function_effects lease".
qs::Status saveUpgrade(core::App& app, const core::CollectionPtr& c, std::string_view what) {
  if (auto st = app.Save(c); !st) {
    return qs::fail(qs::Error::wrap(fmt::format("upgrade {}{}", c->Name, what), st.error()));
  }
  return qs::ok();
}

qs::Status upgradeCounters(core::App& app) {
  QS_ASSIGN_OR_RETURN(auto c, app.FindCollectionByNameOrId(kCountersCollection));
  if (!appendMissing(*c, counterUpgradeFields())) return qs::ok();
  return saveUpgrade(app, c, "");
}

// Gathers the new field and the dropped Required flags into a single save.
qs::Status upgradeDefinitions(core::App& app) {
  QS_ASSIGN_OR_RETURN(auto c, app.FindCollectionByNameOrId(kFunctionsCollection));
  bool changed = appendMissing(*c, {jsonField("scheduleCursors", 65536, false, true)});
  for (const char* name : {"triggers", "limits"}) {
    auto f = c->Fields.GetByName(name);
    // Null when the field is missing or is not a JSON field; it is then passed over without an
    // error.
    auto* json = f ? dynamic_cast<core::JSONField*>(f.get()) : nullptr;
    // Testing the flag first keeps changed false on later runs, so they do not save again.
    if (json && json->Required) {
      json->Required = false;
      changed = true;
    }
  }
  if (!changed) return qs::ok();
  return saveUpgrade(app, c, "");
}

qs::Status upgradeTimestamps(core::App& app) {
  const std::pair<std::string_view, std::vector<core::FieldPtr>> wanted[] = {
      {kInvocationsCollection, {autodateField("created", false), autodateField("updated", true)}},
      {kAtomicKeysCollection, {autodateField("created", false)}},
      {kEffectsCollection, {autodateField("created", false)}},
  };
  // Collections are saved one by one. If a later one fails, the earlier ones keep their new fields
  // and the next run finds only the rest lacking.
  for (const auto& [name, fields] : wanted) {
    QS_ASSIGN_OR_RETURN(auto c, app.FindCollectionByNameOrId(name));
    if (appendMissing(*c, fields)) QS_TRY(saveUpgrade(app, c, " timestamps"));
  }
  return qs::ok();
}

// Older layouts kept 1 MiB of an atomic batch's result, less than a batch
// the broker takes on may answer: its key could never be saved.
qs::Status upgradeAtomicResultCap(core::App& app) {
  QS_ASSIGN_OR_RETURN(auto c, app.FindCollectionByNameOrId(kAtomicKeysCollection));
  auto f = c->Fields.GetByName("result");
  auto* json = f ? dynamic_cast<core::JSONField*>(f.get()) : nullptr;
  // Compares the size in effect and only ever raises it. A cap of 1048576 is below 33554432 and
  // gets replaced; an equal or larger one is left alone, which also ends the second run here.
  if (!json || json->CalculateMaxBodySize() >= kMaxAtomicResultBytes) return qs::ok();
  json->MaxSize = kMaxAtomicResultBytes;
  return saveUpgrade(app, c, " result size");
}

// Loads the collection again after upgradeTimestamps may have saved it, so this save includes the
// created field added there.
qs::Status upgradeEffectLease(core::App& app) {
  QS_ASSIGN_OR_RETURN(auto c, app.FindCollectionByNameOrId(kEffectsCollection));
  if (!appendMissing(*c, {dateField("leaseExpiresAt", true)})) return qs::ok();
  return saveUpgrade(app, c, " lease");
}

}  // namespace

// The first failing step ends the run and its error is returned. Since each step checks what is
// already in place, calling this again after a failure repeats no finished work.
qs::Status ensureCollections(core::App& app) {
  QS_TRY(createMissing(app));
  QS_TRY(upgradeCounters(app));
  QS_TRY(upgradeDefinitions(app));
  QS_TRY(upgradeTimestamps(app));
  QS_TRY(upgradeAtomicResultCap(app));
  return upgradeEffectLease(app);
}

}  // namespace tavix::appfunction
