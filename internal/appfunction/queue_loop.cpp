/*
 * Moves invocation rows between states, with the database row as the authority and the Registrar
 * supplying definitions, execution slots and wake-ups. processDue picks due row ids, takes a slot
 * for each and calls claim, which writes a fresh lease; the started execution then hands its
 * result to finish, which accepts it only while that lease still stands on the row. recoverExpired
 * gives rows with lapsed leases back to the pending pool, so it runs ahead of processDue. Clean-up
 * runs on its own loop and deletes only finished rows, lowering the shared history counts in the
 * same transaction.
 */
#include "internal/appfunction/queue_loop.h"

#include <algorithm>
#include <optional>
#include <set>

#include <boost/json.hpp>

#include "framework/core/record.h"
#include "framework/tools/cast/cast.h"
#include "framework/tools/json/json.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/types/date_time.h"
#include "internal/appfunction/collections.h"
#include "internal/appfunction/fence.h"
#include "internal/appfunction/history.h"
#include "internal/appfunction/triggers.h"

namespace tavix::appfunction {

namespace core = qs::core;
namespace types = qs::types;

namespace {

// A wake-up starts new work promptly; this tick is what notices retries whose time has simply
// arrived and leases that have run out.
constexpr auto kDueTick = std::chrono::seconds(2);
constexpr auto kScheduleTick = std::chrono::seconds(60);
constexpr auto kCleanupEvery = std::chrono::hours(6);
constexpr auto kRetention = std::chrono::hours(24 * 7);
// The page size of lease recovery and the most rows one trimming transaction deletes.
constexpr int64_t kBatch = 100;
constexpr int64_t kRetentionBatch = 500;
// Pending and running rows match none of these, so clean-up cannot delete work that is still to be
// done. A caller that adds another condition must put the whole text in parentheses.
constexpr std::string_view kFinishedFilter = "status = 'succeeded' || status = 'dead' || status = 'cancelled'";

// The one source of the date texts written to and compared with the row's columns. A negative
// offset gives a past moment, as the clean-up cutoff needs.
std::string nowText(std::chrono::nanoseconds offset = {}) { return types::NowDateTime().Add(offset).String(); }

// Missing fields keep their defaults, and so does a depth or emitted value that is not a number. A
// functions value that is neither null nor a list of texts is an error, which claim turns into a
// dead row.
qs::Result<InvocationLineage> parseLineage(std::string_view text) {
  QS_ASSIGN_OR_RETURN(auto v, qs::json::parse(text));
  if (!v.is_object()) return qs::fail("invocation lineage is not an object");
  InvocationLineage out;
  const auto& o = v.get_object();
  if (auto it = o.find("functions"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return qs::fail("invocation lineage functions is not a list");
    for (const auto& f : it->value().get_array()) {
      if (!f.is_string()) return qs::fail("invocation lineage functions is not a list of texts");
      out.Functions.emplace_back(f.get_string());
    }
  }
  // The column may have been written by hand: any number reads, saturated
  // at the integer range.
  if (auto it = o.find("depth"); it != o.end() && it->value().is_number()) {
    out.Depth = qs::cast::ToInt(qs::json::toAny(it->value()));
  }
  if (auto it = o.find("emitted"); it != o.end() && it->value().is_number()) {
    out.Emitted = qs::cast::ToInt(qs::json::toAny(it->value()));
  }
  return out;
}

qs::Result<Capabilities> parseCapabilities(std::string_view text) {
  QS_ASSIGN_OR_RETURN(auto v, qs::json::parse(text));
  Capabilities caps;
  QS_TRY(readCapabilities(v, caps, {}));
  return caps;
}

// Deletes up to `limit` finished rows matching `filter`, oldest first, in
// one transaction, and takes them off the history counts there with one
// change by the batch's own tally rather than a write of counts read
// earlier: enqueues and finishes that commit between batches keep theirs,
// and the active counts are never touched. With `untilWithin` the counts
// are read at the start of the transaction and the deletions stop as soon
// as the history fits. Answers the number of rows deleted.
qs::Result<int64_t> deleteFinished(core::App& app, std::string_view filter, const qs::sqldb::Params& params,
                                   int64_t limit, bool untilWithin) {
  int64_t deleted = 0;
  QS_TRY(app.RunInTransaction([&](core::App& tx) -> qs::Status {
    deleted = 0;
    int64_t rows = 0, bytes = 0;
    std::optional<RuntimeQuota> quota;  // only while trimming to it
    if (untilWithin) {
      QS_ASSIGN_OR_RETURN(auto counter, queueCounter(tx));
      rows = counter->GetInt("historyRows");
      bytes = counter->GetInt("historyBytes");
      quota = runtimeQuotaFromCounter(counter.get());
    }
    // Without a quota this is false throughout, so an age-based call deletes its whole batch. With
    // one, both limits must hold: at 1003 rows against a quota of 1000, with the bytes already
    // within bounds, three rows go and the fourth check stops the loop.
    auto fits = [&] { return quota && rows <= quota->HistoryRows && bytes <= quota->HistoryBytes; };
    if (fits()) return qs::ok();
    QS_ASSIGN_OR_RETURN(auto collection, tx.FindCachedCollectionByNameOrId(kInvocationsCollection));
    QS_ASSIGN_OR_RETURN(auto batch, tx.FindRecordsByFilter(collection, filter, "created,id", limit, 0, {params}));
    int64_t freed = 0;
    for (const auto& row : batch) {
      if (fits()) break;
      QS_TRY(tx.Delete(row));
      const int64_t size = historyRecordBytes(row.get());
      ++deleted;
      freed += size;
      // Local running totals, kept only so that fits() sees the effect of each deletion; the
      // stored counts change once, below.
      --rows;
      bytes -= size;
    }
    if (deleted == 0) return qs::ok();
    // Inside the same transaction as the deletions, so a failure here undoes them too and the
    // counts keep matching the rows.
    return lowerHistoryCounts(tx, deleted, freed);
  }));
  return deleted;
}

// The body of one started execution. It owns the slot that processDue acquired and must release it
// on every path, which is why a failed finish is logged rather than returned. Such a row stays
// running until its lease passes, and recoverExpired then makes it pending again.
void runExecution(Registrar& r, Invocation inv, std::stop_token stop) {
  core::App& app = r.app();
  const ExecutionResult outcome = executeInvocation(ExecContext{.stop = stop}, app, inv, false,
                                                     [&r](std::string_view id) { return r.definition(id); });
  r.removeActive(inv.InvocationID);
  if (auto st = finish(app, inv, outcome); !st) {
    app.Logger().Warn("appfunction: finish invocation failed",
                      {{"invocation", inv.InvocationID}, {"err", st.error().message()}});
  }
  r.wake();
  r.releaseExecution();
}

}  // namespace

// Called by finish with the number of the attempt that just failed. Attempts 6 and 7 both wait 24
// hours and a failed eighth is not retried, so without hints the waits add up to 58 hours 36
// minutes.
std::chrono::seconds retryDelay(int64_t attempt) {
  using namespace std::chrono;
  if (attempt <= 1) return minutes(1);
  switch (attempt) {
    case 2: return minutes(5);
    case 3: return minutes(30);
    case 4: return hours(2);
    case 5: return hours(8);
    default: return hours(24);
  }
}

// The hint can lengthen the wait but not shorten it: after attempt 2, a hint of 10 minutes gives
// 10 minutes, while one of 30 seconds still gives 5 minutes.
std::chrono::seconds nextRetryDelay(int64_t attempt, std::chrono::seconds retryAfter) {
  return std::min<std::chrono::seconds>(std::max(retryDelay(attempt), retryAfter), std::chrono::hours(24));
}

void runQueue(Registrar& r, std::stop_token stop) {
  // Recovery comes first so that rows left running by an earlier process, once their leases have
  // passed, are already pending when processDue looks.
  recoverExpired(r);
  catchupSchedules(r);
  processDue(r);
  auto nextDue = std::chrono::steady_clock::now() + kDueTick;
  auto nextSchedule = std::chrono::steady_clock::now() + kScheduleTick;
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    // Negative when a pass overran its deadline; the clamp below then makes the wait zero and the
    // overdue pass runs at once.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(nextDue, nextSchedule) - now);
    if (r.waitForWake(stop, std::max(wait, std::chrono::milliseconds(0)))) processDue(r);
    if (stop.stop_requested()) break;
    const auto after = std::chrono::steady_clock::now();
    if (after >= nextSchedule) {
      catchupSchedules(r);
      // Counted from now rather than from the missed deadline, so a long delay leads to one late
      // pass and not a burst of them.
      nextSchedule = after + kScheduleTick;
    }
    if (after >= nextDue) {
      recoverExpired(r);
      processDue(r);
      nextDue = after + kDueTick;
    }
  }
}

void runCleanup(Registrar& r, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    cleanup(r);
    std::unique_lock lock(mu);
    // Nothing notifies this variable: the wait ends by timeout or by the stop request. The
    // constant false predicate keeps a spurious wake-up from starting a clean-up early.
    cv.wait_for(lock, stop, kCleanupEvery, [] { return false; });
  }
}

// Does nothing while the migration fence is up, without a concurrency limit, without a free slot
// or without an enabled function. Whatever it leaves behind stays pending for a later pass.
void processDue(Registrar& r) {
  core::App& app = r.app();
  if (migrationFenced(app)) return;
  const int64_t running = r.runningExecutions();
  const std::optional<int64_t> limit = r.concurrencyLimit();
  if (!limit) return;
  const int64_t free = *limit - running;
  if (free <= 0) return;
  const std::vector<std::string> ids = r.enabledIDs();
  if (ids.empty()) return;

  auto collection = app.FindCachedCollectionByNameOrId(kInvocationsCollection);
  auto query = collection ? app.RecordQuery(*collection) : qs::Result<qs::sqldb::SelectQuery>(std::unexpected(collection.error()));
  // Only the ids: claim() reads each row again inside its own transaction,
  // and payloads run up to 1 MiB.
  qs::Result<std::vector<qs::sqldb::Value>> due = std::unexpected(qs::Error("no query"));
  if (query) {
    query->Select({"{{" + (*collection)->Name + "}}.[[id]]"});
    query->AndWhere(
        qs::sqldb::NewExp("[[status]] = 'pending' AND [[nextAttemptAt]] <= {:now}", {{"now", nowText()}}));
    // Rows of functions that are not enabled are left out here, so they cannot fill the limited
    // result and hold back work that could run.
    query->AndWhere(qs::sqldb::In("functionId", std::vector<qs::sqldb::Value>(ids.begin(), ids.end())));
    // Fewest attempts first, so new invocations go ahead of retries; the id settles ties.
    query->OrderBy({"[[attempt]] ASC", "[[nextAttemptAt]] ASC", "[[id]] ASC"});
    query->Limit(free);
    due = query->Column();
  }
  if (!due) {
    app.Logger().Warn("appfunction: load due invocations failed", {{"err", due.error().message()}});
    return;
  }
  for (const auto& rowId : *due) {
    // Both are checked again for each row, because the fence may go up and slots may be taken
    // while this pass is running.
    if (migrationFenced(app) || !r.tryAcquireExecution()) return;
    auto claimed = claim(r, rowId.toText());
    // An error, or a row that is no longer claimable, has no execution to give the slot back, so
    // it is released here before the next row.
    if (!claimed || !*claimed) {
      r.releaseExecution();
      continue;
    }
    // Copied out in its own statement because the lambda's capture moves the invocation away, and
    // the evaluation order of the two arguments is not fixed.
    std::string id = (*claimed)->InvocationID;
    // The registrar is captured by reference and used until the execution ends, so it must outlive
    // every execution it starts.
    r.startExecution(std::move(id), [&r, inv = std::move(**claimed)](std::stop_token stop) mutable {
      runExecution(r, std::move(inv), stop);
    });
  }
}

// The row id comes from a query made outside this transaction, so the status is read again before
// anything is written. A failed commit returns the error and not the invocation, so no execution
// starts without a stored lease.
qs::Result<std::optional<Invocation>> claim(Registrar& r, std::string_view rowId) {
  std::optional<Invocation> out;
  QS_TRY(r.app().RunInTransaction([&](core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto row, tx.FindRecordById(kInvocationsCollection, rowId));
    if (row->GetString("status") != "pending") return qs::ok();
    auto def = r.definition(row->GetString("functionId"));
    if (!def) return terminalizeLoaded(tx, row, "cancelled", "function-removed", "Function is no longer declared.", std::nullopt);
    // Disabled since the query ran: the row stays pending, unlike that of a removed function,
    // which is cancelled.
    if (!def->Enabled) return qs::ok();
    auto payload = parsePayload(row->GetString("payload"));
    auto caps = parseCapabilities(row->GetString("capturedCapabilities"));
    auto lineage = parseLineage(row->GetString("lineage"));
    // Stored text that does not parse would fail the same way on each try, so the row ends as dead
    // at once and uses up no retries.
    if (!payload || !caps || !lineage) {
      return terminalizeLoaded(tx, row, "dead", "payload-invalid", "Stored invocation payload is malformed.", std::nullopt);
    }
    QS_ASSIGN_OR_RETURN(const std::string lease, randomID("lease_"));
    // Counted at the claim and not at the finish, so a run whose worker stops midway has still
    // used an attempt.
    const int64_t attempt = row->GetInt("attempt") + 1;
    row->Set("status", qs::Any("running"));
    row->Set("attempt", qs::Any(attempt));
    // A new random lease for each claim is what lets finish tell this run from an earlier one of
    // the same row.
    row->Set("leaseOwner", qs::Any(lease));
    row->Set("leaseExpiresAt", qs::Any(nowText(kLeaseDuration)));
    row->Set("startedAt", qs::Any(nowText()));
    QS_TRY(tx.Save(row));
    Invocation inv;
    inv.RecordID = row->Id;
    inv.InvocationID = row->GetString("invocationId");
    inv.FunctionID = row->GetString("functionId");
    inv.Trigger = row->GetString("trigger");
    inv.BundleHash = row->GetString("bundleHash");
    inv.CapturedCapabilities = std::move(*caps);
    inv.Payload = std::move(*payload);
    inv.PayloadBytes = row->GetInt("payloadBytes");
    inv.Attempt = attempt;
    inv.LeaseOwner = lease;
    inv.Lineage = std::move(*lineage);
    inv.ReplayOf = row->GetString("replayOf");
    inv.ScheduledKey = row->GetString("scheduledKey");
    inv.CurrentDefinition = std::move(*def);
    out = std::move(inv);
    return qs::ok();
  }));
  return out;
}

qs::Status finish(core::App& app, const Invocation& inv, const ExecutionResult& outcome) {
  return app.RunInTransaction([&](core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto row, tx.FindRecordById(kInvocationsCollection, inv.RecordID));
    // If the lease lapsed and the row was recovered or claimed again, this late result is dropped
    // quietly, so it cannot overwrite the newer run's state.
    if (row->GetString("status") != "running" || row->GetString("leaseOwner") != inv.LeaseOwner) return qs::ok();
    // Set before the branches, so success, retry and dead alike carry the duration and logs of the
    // latest run.
    row->Set("durationMs", qs::Any(static_cast<int64_t>(outcome.Duration.count())));
    row->Set("logs", qs::Any(inv.Logs->String()));
    if (outcome.OK) return terminalizeLoaded(tx, row, "succeeded", "", "", outcome.Response);
    row->Set("lastErrorCode", qs::Any(outcome.Code));
    row->Set("lastError", qs::Any(std::string(truncate(outcome.Message, 1000))));
    // Attempts 1 to 7 can go back to pending; the eighth, or an error marked permanent, falls
    // through to dead.
    if (!outcome.Permanent && inv.Attempt < kMaxAttempts) {
      row->Set("status", qs::Any("pending"));
      row->Set("leaseOwner", qs::Any(""));
      row->Set("leaseExpiresAt", qs::Any(""));
      row->Set("nextAttemptAt", qs::Any(nowText(nextRetryDelay(inv.Attempt, outcome.RetryAfter))));
      return tx.Save(row);
    }
    return terminalizeLoaded(tx, row, "dead", outcome.Code, outcome.Message, std::nullopt);
  });
}

void recoverExpired(Registrar& r) {
  core::App& app = r.app();
  auto collection = app.FindCachedCollectionByNameOrId(kInvocationsCollection);
  if (!collection) return;
  std::set<std::string> tried;  // a row that keeps failing to save is not retried in this pass
  for (;;) {
    auto rows = app.FindRecordsByFilter(*collection, "status = 'running' && leaseExpiresAt != '' && leaseExpiresAt <= {:now}",
                                        "leaseExpiresAt,id", kBatch, 0, {{{"now", nowText()}}});
    if (!rows || rows->empty()) return;
    bool progressed = false;
    for (const auto& seen : *rows) {
      if (!tried.insert(seen->Id).second) continue;
      progressed = true;
      (void)app.RunInTransaction([&](core::App& tx) -> qs::Status {
        QS_ASSIGN_OR_RETURN(auto row, tx.FindRecordById(kInvocationsCollection, seen->Id));
        // The same lease as the one seen in the page is required: a run that finished, or a row
        // claimed anew since then, must be left alone.
        if (row->GetString("status") != "running" || row->GetString("leaseOwner") != seen->GetString("leaseOwner")) {
          return qs::ok();
        }
        row->Set("status", qs::Any("pending"));
        row->Set("leaseOwner", qs::Any(""));
        row->Set("leaseExpiresAt", qs::Any(""));
        // Due immediately, with no retry delay, since the worker was lost and the function did not
        // report a failure.
        row->Set("nextAttemptAt", qs::Any(nowText()));
        row->Set("lastErrorCode", qs::Any("lease-expired"));
        row->Set("lastError", qs::Any("The previous worker stopped before completing this invocation."));
        return tx.Save(row);
      });
    }
    // A page made up solely of rows already tried means the remaining ones cannot be saved now;
    // without this exit the same page would be read for ever.
    if (!progressed) return;
  }
}

void cleanup(Registrar& r) {
  core::App& app = r.app();
  if (migrationFenced(app)) return;
  // Fetching the counter also creates it on first use, so the trim below has a row to read its
  // quota from; on failure nothing is deleted.
  if (!queueCounter(app)) return;
  const std::string cutoff = nowText(-kRetention);
  // Each batch reads the counts afresh, so the trim stops as soon as the
  // history fits, whatever finished or was trimmed meanwhile; a batch that
  // deletes nothing (it fits, no row is left, or the batch failed) ends it.
  for (;;) {
    auto deleted = deleteFinished(app, kFinishedFilter, {}, kBatch, true);
    if (!deleted || *deleted == 0) break;
  }
  (void)deleteFinished(app, "(" + std::string(kFinishedFilter) + ") && created < {:cutoff}", {{"cutoff", cutoff}},
                       kRetentionBatch, false);
  if (auto db = app.NonconcurrentDB()) {
    // These rows share the seven-day cutoff but are not part of the history counts, so plain
    // statements suffice. A failed one is ignored, and the next clean-up tries again with a later
    // cutoff.
    for (std::string_view table : {kAtomicKeysCollection, kEffectsCollection}) {
      (void)(*db)->NewQuery("DELETE FROM {{" + std::string(table) + "}} WHERE [[created]] < {:cutoff}")
          .Bind("cutoff", cutoff)
          .Execute();
    }
  }
}

}  // namespace tavix::appfunction
