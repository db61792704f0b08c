/*
 * Admits function invocations into a database queue and keeps the accounts that bound it. An
 * enqueue checks the definition, the lineage and the payload, compares one counter row with its
 * quota, then inserts the pending row and raises the counter as one unit. The same counter row
 * stores the limits and the history totals, so quota changes, history trimming and the full
 * recount meet there. Increments and recounts must measure bytes alike, or the stored totals drift
 * from the rows.
 */
#include "internal/appfunction/queue.h"

#include <algorithm>

#include "framework/tools/json/json.h"
#include "framework/tools/json/typed_shape.h"
#include "framework/tools/security/digest.h"
#include "framework/tools/security/random.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/date_time.h"
#include "internal/appfunction/collections.h"

namespace tavix::appfunction {

namespace core = qs::core;

namespace {

// The one scope value used here; the counter row is found by it, and its uniqueness is what
// queueCounter relies on when two callers create the row together.
constexpr std::string_view kCounterScope = "app";
constexpr int64_t kMaxDroppedCount = 2147483647;

struct LimitField {
  std::string_view name;
  int64_t RuntimeQuota::*member;
};

// Pairs each counter column with its quota member. Reading and writing both walk this table, so a
// new limit needs one entry here to be loaded and stored.
constexpr LimitField kLimitFields[] = {
    {"limitFunctions", &RuntimeQuota::FunctionsPerApp}, {"limitConcurrency", &RuntimeQuota::Concurrency},
    {"limitQueueRows", &RuntimeQuota::QueueRows},       {"limitQueueBytes", &RuntimeQuota::QueueBytes},
    {"limitHistoryRows", &RuntimeQuota::HistoryRows},   {"limitHistoryBytes", &RuntimeQuota::HistoryBytes},
};

// Runs `fn` between a savepoint and its release, rolling back to it when
// `fn` fails, so its writes stand or fall together inside the caller's
// transaction.
qs::Status inSavepoint(core::App& tx, const std::function<qs::Status()>& fn) {
  // The savepoint lets a failed insert or counter update be undone without ending the transaction
  // of the caller, who may have other writes in it.
  QS_ASSIGN_OR_RETURN(auto db, tx.NonconcurrentDB());
  QS_TRY(db->NewQuery("SAVEPOINT tavix_enqueue").Execute());
  qs::Status st = fn();
  if (!st) {
    (void)db->NewQuery("ROLLBACK TO tavix_enqueue").Execute();
  }
  // The release runs on both paths, because rolling back to a savepoint leaves it open. When fn
  // failed, its error is returned in preference to one from the release.
  auto released = db->NewQuery("RELEASE tavix_enqueue").Execute();
  if (!st) return st;
  if (!released) return qs::fail(released.error());
  return qs::ok();
}

// Steps of an admitted enqueue on an app inside a transaction.
qs::Result<std::string> enqueueInTransaction(core::App& tx, const EnqueueRequest& req, const Definition& def) {
  // The refusals come before the invocation row is written, cheapest first. The caller must
  // already hold a transaction, since the quota check and the later increment rely on the same
  // counter state.
  if (!def.Enabled) return qs::fail(ErrFunctionDisabled);
  const auto& parent = req.Parent.Functions;
  // Stops endless chains in two ways: by depth, and by refusing a function that is already among
  // its ancestors. With ancestors a and b, enqueueing a is rejected, while c is stored with the
  // lineage a, b, c.
  if (req.Parent.Depth >= kMaxLineageDepth || std::find(parent.begin(), parent.end(), def.ID) != parent.end()) {
    return qs::fail(ErrLineageRejected);
  }
  QS_ASSIGN_OR_RETURN(const std::string payload, payloadJSON(req));
  if (payload.size() > kMaxPayloadBytes) return qs::fail(ErrPayloadTooLarge);
  InvocationLineage lineage{parent, req.Parent.Depth + 1, 0};
  lineage.Functions.push_back(def.ID);
  const std::string capabilities = capabilitiesJSON(def.Caps);
  const std::string lineageText = lineageJSON(lineage);
  // Counts everything captured for the run, not only the payload: 100 bytes of payload, 40 of
  // capabilities and 30 of lineage make 170. The same number goes into the row and the counter,
  // which lets recomputeQueueCounter arrive at equal totals. The size limit above applies to the
  // payload alone.
  const auto payloadBytes = static_cast<int64_t>(payload.size() + capabilities.size() + lineageText.size());

  QS_ASSIGN_OR_RETURN(auto counter, queueCounter(tx));
  const RuntimeQuota quota = runtimeQuotaFromCounter(counter.get());
  // The limits are inclusive: with QueueRows 10, a queue of 9 takes one more and a queue of 10
  // refuses. Rows and bytes are checked separately, and either one can refuse.
  if (counter->GetInt("activeRows") + 1 > quota.QueueRows ||
      counter->GetInt("activeBytes") + payloadBytes > quota.QueueBytes) {
    return qs::fail(ErrQueueFull);
  }
  QS_ASSIGN_OR_RETURN(const std::string invocationId, randomID("fn_"));
  QS_ASSIGN_OR_RETURN(auto collection, tx.FindCachedCollectionByNameOrId(kInvocationsCollection));
  auto row = core::NewRecord(collection);
  row->Set("invocationId", qs::Any(invocationId));
  row->Set("functionId", qs::Any(def.ID));
  row->Set("trigger", qs::Any(req.Trigger));
  row->Set("bundleHash", qs::Any(def.BundleHash));
  row->Set("capturedCapabilities", qs::Any(capabilities));
  row->Set("payload", qs::Any(payload));
  row->Set("payloadBytes", qs::Any(payloadBytes));
  row->Set("status", qs::Any("pending"));
  row->Set("attempt", qs::Any(0));
  row->Set("nextAttemptAt", qs::types::toAny(qs::types::NowDateTime()));
  row->Set("lineage", qs::Any(lineageText));
  row->Set("scheduledKey", qs::Any(req.ScheduledKey));
  row->Set("replayOf", qs::Any(req.ReplayOf));

  // Set when the scheduled run turns out to be stored already, which is a success without a new
  // row.
  bool alreadyQueued = false;
  QS_TRY(inSavepoint(tx, [&]() -> qs::Status {
    if (auto st = tx.Save(row); !st) {
      // A repeated scheduled key means that this tick was enqueued before. Returning here skips
      // the counter update, so the run is not counted twice. Without a scheduled key a unique
      // violation is an ordinary error and is passed on.
      if (!req.ScheduledKey.empty() && uniqueViolation(st.error())) {
        alreadyQueued = true;
        return qs::ok();
      }
      return st;
    }
    // One statement instead of a model save: the counter row has no hooks
    // to run, and the enqueue sits on every triggering record save.
    QS_ASSIGN_OR_RETURN(auto db, tx.NonconcurrentDB());
    QS_ASSIGN_OR_RETURN(auto changed, db->NewQuery("UPDATE {{qs_function_queue_counters}} SET "
                                                   "[[activeRows]] = [[activeRows]] + 1, "
                                                   "[[activeBytes]] = [[activeBytes]] + {:bytes} WHERE [[id]] = {:id}")
                                          .Bind("bytes", payloadBytes)
                                          .Bind("id", counter->Id)
                                          .Execute());
    // Failing here also rolls the inserted row back, so no invocation exists that the counter does
    // not know of.
    if (changed.rowsAffected != 1) return qs::fail("function queue counter row is missing");
    return qs::ok();
  }));
  // An empty id with success tells the caller that the scheduled run was already queued; callers
  // that set ScheduledKey have to expect it.
  if (alreadyQueued) return std::string();
  return invocationId;
}

}  // namespace

// Recognises the violation by its message text, ignoring case, so it does not tell which unique
// column was hit. An error that lost the database's wording would no longer be recognised.
bool uniqueViolation(const qs::Error& err) {
  return qs::textfmt::toLowerAscii(err.message()).find("unique") != std::string::npos;
}

// For functions a and b at depth 2 this gives {"functions":["a","b"],"depth":2}. A zero emitted
// count is left out, as it is for each newly enqueued run.
std::string lineageJSON(const InvocationLineage& lineage) {
  qs::json::Writer w;
  w.beginObject();
  qs::json::writeStrings(w, "functions", lineage.Functions);
  w.key("depth");
  w.integer(lineage.Depth);
  if (lineage.Emitted != 0) {
    w.key("emitted");
    w.integer(lineage.Emitted);
  }
  w.endObject();
  return w.take();
}

InvocationLineage lineageFromContext() { return LineageScope::inForce(); }

// The event is written in every case, while request, auth and webhookLineage appear only when they
// have content. An absent map and an empty one therefore look the same to the reader of the
// payload.
qs::Result<std::string> payloadJSON(const EnqueueRequest& req) {
  qs::json::Writer w;
  w.beginObject();
  w.key("event");
  QS_TRY(w.value(req.Event));
  if (req.Request && !req.Request->empty()) {
    w.key("request");
    QS_TRY(w.value(qs::Any(*req.Request)));
  }
  if (req.Auth && !req.Auth->empty()) {
    w.key("auth");
    QS_TRY(w.value(qs::Any(*req.Auth)));
  }
  if (!req.WebhookLineage.empty()) qs::json::writeStrings(w, "webhookLineage", req.WebhookLineage);
  w.endObject();
  return w.take();
}

// Joins a transaction that is already open, so the invocation commits or disappears together with
// the save that triggered it. Otherwise it opens its own, and the id is returned only once that
// has succeeded.
qs::Result<std::string> enqueueInvocation(core::App& app, const EnqueueRequest& req, const Definition& def) {
  if (app.IsTransactional()) return enqueueInTransaction(app, req, def);
  std::string id;
  QS_TRY(app.RunInTransaction([&](core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(id, enqueueInTransaction(tx, req, def));
    return qs::ok();
  }));
  return id;
}

// Finds the counter row or creates it with the default quota. If another caller inserts it between
// the lookup and the save, the save fails as a unique violation and the row of the other caller is
// read instead.
qs::Result<core::RecordPtr> queueCounter(core::App& app) {
  QS_ASSIGN_OR_RETURN(auto collection, app.FindCachedCollectionByNameOrId(kCountersCollection));
  auto found = app.FindFirstRecordByData(collection, "scope", qs::Any(kCounterScope));
  if (found) return *found;
  // Only a missing row leads to creation; another read error is returned, so a failing database is
  // not mistaken for a new one.
  if (!qs::is(found.error(), qs::sqldb::ErrNoRows)) return qs::fail(found.error());
  auto counter = core::NewRecord(collection);
  counter->Set("scope", qs::Any(kCounterScope));
  applyDefaultRuntimeQuota(*counter);
  auto saved = app.Save(counter);
  if (saved) return counter;
  if (!uniqueViolation(saved.error())) return qs::fail(saved.error());
  return app.FindFirstRecordByData(collection, "scope", qs::Any(kCounterScope));
}

// Writes the four counts as absolute values and leaves the limit columns alone. The caller has to
// have derived them in the same transaction, or increments made in between would be lost.
qs::Status writeCounterCounts(core::App& app, const core::Record& counter) {
  QS_ASSIGN_OR_RETURN(auto db, app.NonconcurrentDB());
  QS_ASSIGN_OR_RETURN(auto changed,
                      db->NewQuery("UPDATE {{qs_function_queue_counters}} SET [[activeRows]] = {:ar}, "
                                   "[[activeBytes]] = {:ab}, [[historyRows]] = {:hr}, [[historyBytes]] = {:hb} "
                                   "WHERE [[id]] = {:id}")
                          .Bind("ar", counter.GetInt("activeRows"))
                          .Bind("ab", counter.GetInt("activeBytes"))
                          .Bind("hr", counter.GetInt("historyRows"))
                          .Bind("hb", counter.GetInt("historyBytes"))
                          .Bind("id", counter.Id)
                          .Execute());
  if (changed.rowsAffected != 1) return qs::fail("function queue counter row is missing");
  return qs::ok();
}

// Subtracts inside the statement, without reading the row first. The counts stop at 0: 3 stored
// rows lowered by 5 give 0. COALESCE is needed because SQLite's two-argument MAX returns NULL when
// either argument is NULL.
qs::Status lowerHistoryCounts(core::App& app, int64_t rows, int64_t bytes) {
  QS_ASSIGN_OR_RETURN(auto db, app.NonconcurrentDB());
  QS_ASSIGN_OR_RETURN(auto changed,
                      db->NewQuery("UPDATE {{qs_function_queue_counters}} SET "
                                   "[[historyRows]] = MAX(COALESCE([[historyRows]], 0) - {:rows}, 0), "
                                   "[[historyBytes]] = MAX(COALESCE([[historyBytes]], 0) - {:bytes}, 0) "
                                   "WHERE [[scope]] = {:scope}")
                          .Bind("rows", rows)
                          .Bind("bytes", bytes)
                          .Bind("scope", std::string(kCounterScope))
                          .Execute());
  // Unlike queueCounter, this does not create the row; a missing one is an error.
  if (changed.rowsAffected != 1) return qs::fail("function queue counter row is missing");
  return qs::ok();
}

// Starts from the defaults and takes over only stored limits of at least 1, so a column left at 0
// means the default and not a closed queue. A null counter gives the defaults whole.
RuntimeQuota runtimeQuotaFromCounter(const core::Record* counter) {
  RuntimeQuota q = defaultRuntimeQuota();
  if (!counter) return q;
  for (const auto& f : kLimitFields) {
    const int64_t stored = counter->GetInt(f.name);
    if (stored >= 1) q.*f.member = stored;
  }
  return q;
}

// Changes the record in memory only; the caller saves it.
void setRuntimeQuota(core::Record& counter, const RuntimeQuota& quota) {
  for (const auto& f : kLimitFields) counter.Set(f.name, qs::Any(quota.*f.member));
}

void applyDefaultRuntimeQuota(core::Record& counter) { setRuntimeQuota(counter, defaultRuntimeQuota()); }

// Uses a model save, unlike the count updates, because the registrar drops its cached concurrency
// limit on the committed save. Reading the counter in the same transaction keeps the counts that
// are saved along with the limits up to date.
qs::Status updateRuntimeQuota(core::App& app, const RuntimeQuota& quota) {
  if (!validRuntimeQuota(quota)) return qs::fail("invalid function runtime quota");
  return app.RunInTransaction([&](core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto counter, queueCounter(tx));
    setRuntimeQuota(*counter, quota);
    return tx.Save(counter);
  });
}

// Rebuilds the four counts from the rows themselves, in one transaction, so no enqueue falls
// between the sum and the write. Two pending rows of 170 bytes and one dead row give activeRows 2,
// activeBytes 340 and historyRows 1.
qs::Status recomputeQueueCounter(core::App& app) {
  return app.RunInTransaction([&](core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto db, tx.DB());
    // Casting the logs to BLOB makes LENGTH count bytes instead of characters, which agrees with
    // the size() used in historyRecordBytes. Both have to change together.
    QS_ASSIGN_OR_RETURN(auto rows,
                        db->NewQuery("SELECT [[status]] AS status, COUNT(*) AS n, "
                                     "COALESCE(SUM([[payloadBytes]]), 0) AS payload, "
                                     "COALESCE(SUM(COALESCE([[payloadBytes]], 0) + COALESCE([[resultBytes]], 0) + "
                                     "LENGTH(CAST(COALESCE([[logs]], '') AS BLOB))), 0) AS history "
                                     "FROM {{qs_function_invocations}} GROUP BY [[status]]")
                            .All());
    int64_t activeRows = 0, activeBytes = 0, historyRows = 0, historyBytes = 0;
    for (const auto& r : rows) {
      const std::string status = r["status"].toText();
      // Active rows are charged for payloadBytes only, as in the enqueue; finished rows also for
      // result and logs. A status in neither list is not counted.
      if (status == "pending" || status == "running") {
        activeRows += r["n"].toInt();
        activeBytes += r["payload"].toInt();
      } else if (status == "succeeded" || status == "dead" || status == "cancelled") {
        historyRows += r["n"].toInt();
        historyBytes += r["history"].toInt();
      }
    }
    QS_ASSIGN_OR_RETURN(auto counter, queueCounter(tx));
    counter->Set("activeRows", qs::Any(activeRows));
    counter->Set("activeBytes", qs::Any(activeBytes));
    counter->Set("historyRows", qs::Any(historyRows));
    counter->Set("historyBytes", qs::Any(historyBytes));
    return writeCounterCounts(tx, *counter);
  });
}

// Records on the function's row that a trigger was dropped. An empty record id is accepted and
// does nothing.
qs::Status markDrop(core::App& app, std::string_view functionRecordId, std::string_view reason) {
  if (functionRecordId.empty()) return qs::ok();
  // The whole row is saved: read it in the same transaction, so a deploy
  // that commits meanwhile is not written over with the row it replaced.
  if (!app.IsTransactional()) {
    // Calls itself once: tx is transactional, so the second pass goes on to the update below.
    return app.RunInTransaction([&](core::App& tx) { return markDrop(tx, functionRecordId, reason); });
  }
  QS_ASSIGN_OR_RETURN(auto row, app.FindRecordById(kFunctionsCollection, functionRecordId));
  // The sum is made in 64 bits and then capped, so the count stays at 2147483647 instead of
  // running past it.
  row->Set("droppedCount", qs::Any(std::min(row->GetInt("droppedCount") + 1, kMaxDroppedCount)));
  row->Set("lastDroppedAt", qs::types::toAny(qs::types::NowDateTime()));
  row->Set("lastStatus", qs::Any("dropped"));
  // Keeps at most the first 1000 bytes of the reason.
  row->Set("lastError", qs::Any(reason.substr(0, std::min<size_t>(reason.size(), 1000))));
  return app.Save(row);
}

// What one finished run adds to historyBytes, by the same measure as the history sum in
// recomputeQueueCounter. A null row counts as 0.
int64_t historyRecordBytes(const core::Record* row) {
  if (!row) return 0;
  return row->GetInt("payloadBytes") + row->GetInt("resultBytes") + static_cast<int64_t>(row->GetString("logs").size());
}

// Sixteen random bytes become 32 hex digits, so the prefix fn_ gives an id of 35 characters. A
// failed read of random data is returned as an error, and no weaker id is made up in its place.
qs::Result<std::string> randomID(std::string_view prefix) {
  unsigned char bytes[16];
  QS_TRY(qs::security::readRandom(bytes, sizeof bytes));
  return std::string(prefix) + qs::security::hexEncode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

}  // namespace tavix::appfunction
