/*
 * Keeps the deployed function definitions in memory in step with their stored rows, and runs the
 * queue loop, the clean-up loop and the executions. A reload builds new indexes aside and swaps
 * them in under mu_; readers take that lock shared and get copies. Changes to definition rows
 * trigger a reload and a wake, while changes to the counter row only drop the kept concurrency
 * limit. Executions are admitted against that limit, and each has a cancel callback that shutdown
 * calls before it joins the threads.
 */
#include "internal/appfunction/registrar.h"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "framework/core/record.h"
#include "framework/core/serve_event.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/appfunction/collections.h"
#include "internal/appfunction/queue.h"
#include "internal/appfunction/queue_loop.h"
#include "internal/appfunction/routes.h"
#include "internal/appfunction/secrets.h"
#include "internal/sealkey/sealkey.h"
#include "internal/appfunction/triggers.h"
#include "internal/appfunction/validation.h"
#include "internal/appwebhook/appwebhook.h"

namespace tavix::appfunction {

namespace core = qs::core;

namespace {

// Only the exact text "1" counts; unset, empty or "true" give false.
bool envIsOne(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

// The fields whose change means a different deployment; the drop marks and
// schedule cursors are bookkeeping.
constexpr std::string_view kRuntimeFields[] = {"functionId", "name",       "entry",    "enabled",
                                               "triggers",   "capabilities", "limits", "bundleHash",
                                               "specHash",   "stateHash",  "generation"};

}  // namespace

// A field missing from the original values compares as an empty qs::Any. The update hook asks this
// so that a saved drop mark does not reload everything.
bool definitionRuntimeChanged(const core::Record& record) {
  if (record.IsNew()) return true;
  const auto& original = record.originalData();
  for (std::string_view field : kRuntimeFields) {
    auto it = original.find(field);
    const qs::Any before = it == original.end() ? qs::Any() : it->second;
    if (!core::areValuesEqual(record.GetRaw(field), before)) return true;
  }
  return false;
}

// reloadMu_ is held from the read to the swap, so a reload that read older rows cannot publish
// them over a newer one. When the read fails, the set loaded before stays in use.
void Registrar::reconcile() {
  // Tried first only so that the seam can report a wait; the lock is then taken in the blocking
  // way.
  std::unique_lock reload(reloadMu_, std::try_to_lock);
  if (!reload.owns_lock()) {
    if (seams.reloadWaits) seams.reloadWaits();
    reload.lock();
  }
  auto collection = app_.FindCachedCollectionByNameOrId(kFunctionsCollection);
  auto rows = collection ? app_.FindAllRecords(*collection) : qs::Result<std::vector<core::RecordPtr>>(
                                                                 std::unexpected(collection.error()));
  if (!rows) {
    app_.Logger().Warn("appfunction: read definitions failed", {{"err", rows.error().message()}});
    return;
  }
  if (seams.reloadRead) seams.reloadRead();
  std::vector<Definition> valid;
  for (const auto& row : *rows) {
    auto def = definitionFromRecord(*row);
    // One unreadable or invalid row is left out and does not keep the others from loading.
    if (!def || !validateDefinition(*def)) continue;
    valid.push_back(std::move(*def));
  }
  std::map<std::string, Definition, std::less<>> byID;
  std::map<std::string, std::vector<Definition>, std::less<>> recordIndex;
  std::vector<std::string> scheduleIDs;
  std::string signature = definitionsSignature(valid);
  for (const auto& d : valid) {
    // Disabled definitions are kept here too, so definition() finds them; the record and schedule
    // indexes below hold enabled ones only.
    byID.emplace(d.ID, d);
    if (!d.Enabled) continue;
    for (const auto& t : triggersOf(d)) {
      if (t.Type == "record") recordIndex[t.Collection].push_back(d);
      // A definition with two schedule triggers is pushed twice in a row;
      // scheduleDefinitionsLocked drops the neighbouring repeat.
      if (t.Type == "schedule") scheduleIDs.push_back(d.ID);
    }
  }
  // A bad call graph empties the whole set, not just the functions involved. The prefix makes the
  // signature differ from that of the same rows when accepted, so the schedule jobs are reconciled
  // on the way into this state and out of it.
  if (auto st = validateFunctionGraph(valid); !st) {
    app_.Logger().Warn("appfunction: refusing invalid function call graph", {{"err", st.error().message()}});
    byID.clear();
    recordIndex.clear();
    scheduleIDs.clear();
    signature = "invalid:" + signature;
  }
  std::unique_lock lock(mu_);
  byID_ = std::move(byID);
  recordIndex_ = std::move(recordIndex);
  scheduleIDs_ = std::move(scheduleIDs);
  // Compared before the signature is moved away. The flag makes the first load register its jobs
  // whatever registeredHS_ held at the start.
  const bool changed = registeredHS_ != signature || !schedulesRegistered_;
  registeredHS_ = std::move(signature);
  schedulesRegistered_ = true;
  // The schedule jobs follow the loaded set whenever it changed, in the
  // same step: no job outlives the definition it was registered for.
  if (changed) scheduleJobs_ = reconcileSchedules(*this, scheduleJobs_, scheduleDefinitionsLocked());
}

// The counts are rebuilt before the loops begin to use them; a failure is logged and does not
// prevent the start.
void Registrar::start() {
  if (auto st = recomputeQueueCounter(app_); !st) {
    app_.Logger().Warn("appfunction: repair queue counters failed", {{"err", st.error().message()}});
  }
  // A second call while the loop thread exists repeats the recount but starts no second pair of
  // threads.
  if (queueLoop_.joinable()) return;
  queueLoop_ = std::jthread([this](std::stop_token stop) { runQueue(*this, stop); });
  cleanupLoop_ = std::jthread([this](std::stop_token stop) { runCleanup(*this, stop); });
}

// Stop is requested everywhere before anything is joined, so the waits overlap. The loops are
// joined before the executions, so that no loop can add an execution after joinExecutions has
// emptied the map. Before start, the threads are not joinable and are passed over.
void Registrar::stop() {
  queueLoop_.request_stop();
  cleanupLoop_.request_stop();
  wakeCv_.notify_all();
  std::vector<std::function<void()>> cancels;
  {
    std::shared_lock lock(mu_);
    // Copied under the lock and called after it is released, so a callback may itself reach
    // methods that take mu_.
    for (const auto& [id, cancel] : active_) cancels.push_back(cancel);
  }
  for (const auto& cancel : cancels) {
    if (cancel) cancel();
  }
  if (queueLoop_.joinable()) queueLoop_.join();
  if (cleanupLoop_.joinable()) cleanupLoop_.join();
  joinExecutions();
}

// Returns true when a wake was pending, false when the time ran out or a stop came without one.
// The flag is tested before sleeping, so a wake sent earlier is not lost; several wakes before one
// call count as one.
bool Registrar::waitForWake(std::stop_token stop, std::chrono::milliseconds timeout) {
  std::unique_lock lock(wakeMu_);
  wakeCv_.wait_for(lock, stop, timeout, [&] { return wakePending_; });
  return std::exchange(wakePending_, false);
}

// The run watches a stop source of its own, reached through the callback in active_, not the token
// of its jthread. The entry in active_ is not taken out here; that is left to removeActive.
void Registrar::startExecution(std::string invocationId, std::function<void(std::stop_token)> run) {
  // Collects ended threads at each start, so they do not pile up until shutdown.
  reapExecutions();
  std::stop_source source;
  addActive(invocationId, [source]() mutable { source.request_stop(); });
  // Held until the thread is in the map: a run that ends at once has to wait for this lock before
  // it reports its key, so reapExecutions finds the thread that belongs to it.
  std::lock_guard lock(execMu_);
  const uint64_t key = nextExecution_++;
  executions_.emplace(key, std::jthread([this, key, token = source.get_token(), run = std::move(run)] {
                        run(token);
                        std::lock_guard done(execMu_);
                        finished_.push_back(key);
                      }));
}

void Registrar::reapExecutions() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(execMu_);
    for (uint64_t key : finished_) {
      // The node is empty when joinExecutions took the thread before it reported its key.
      auto node = executions_.extract(key);
      if (!node.empty()) done.push_back(std::move(node.mapped()));
    }
    finished_.clear();
  }
  // Joined outside the lock: each has already recorded itself finished.
}

void Registrar::joinExecutions() {
  std::map<uint64_t, std::jthread> all;
  {
    std::lock_guard lock(execMu_);
    // Moved out first, because each thread needs execMu_ to record its end; joining while holding
    // it would deadlock.
    all.swap(executions_);
    finished_.clear();
  }
  // Each jthread requests its stop and joins as it goes.
}

// Empty when the counter row cannot be read, which tryAcquireExecution treats as no free slot.
// Failures are not kept, so the next call reads again.
std::optional<int64_t> Registrar::concurrencyLimit() {
  uint64_t forgets = 0;
  {
    std::lock_guard lock(concurrencyMu_);
    if (concurrency_) return concurrency_;
    forgets = concurrencyForgets_;
  }
  // Read without the lock: the read may create the row, whose hooks forget.
  auto counter = queueCounter(app_);
  if (!counter) return std::nullopt;
  const int64_t limit = runtimeQuotaFromCounter(counter->get()).Concurrency;
  std::lock_guard lock(concurrencyMu_);
  // Kept only if no forget came during the read. If the count was 4 before the read and is 5 now,
  // this caller still gets the limit it read, but the next call reads the row afresh.
  if (concurrencyForgets_ == forgets) concurrency_ = limit;
  return limit;
}

void Registrar::forgetConcurrency() {
  std::lock_guard lock(concurrencyMu_);
  concurrency_.reset();
  // Raised even when no limit is kept, since that is just the state while a read is under way.
  ++concurrencyForgets_;
}

// The limit is fetched before mu_ is taken, so no database read happens under that lock. If the
// quota falls from 3 to 1 with three running, nothing is admitted until all three have ended.
bool Registrar::tryAcquireExecution() {
  const std::optional<int64_t> limit = concurrencyLimit();
  if (!limit) return false;
  std::unique_lock lock(mu_);
  if (running_ >= *limit) return false;
  ++running_;
  return true;
}

// Stops at zero: a surplus release would otherwise make the count negative and let in more runs
// than the limit.
void Registrar::releaseExecution() {
  std::unique_lock lock(mu_);
  if (running_ > 0) --running_;
}

int64_t Registrar::runningExecutions() const {
  std::shared_lock lock(mu_);
  return running_;
}

// The flag is set under wakeMu_, so a waiter cannot miss it between testing the flag and going to
// sleep.
void Registrar::wake() {
  {
    std::lock_guard lock(wakeMu_);
    wakePending_ = true;
  }
  wakeCv_.notify_one();
}

// Consumes the same flag as waitForWake, without waiting: a wake taken here no longer rouses the
// loop.
bool Registrar::takeWake() {
  std::lock_guard lock(wakeMu_);
  return std::exchange(wakePending_, false);
}

// Returns a copy, which stays valid when a reload swaps the map. It may be disabled, so callers
// look at Enabled themselves.
std::optional<Definition> Registrar::definition(std::string_view functionId) const {
  std::shared_lock lock(mu_);
  auto it = byID_.find(functionId);
  if (it == byID_.end()) return std::nullopt;
  return it->second;
}

std::vector<Definition> Registrar::recordDefinitions(std::string_view collection) const {
  std::shared_lock lock(mu_);
  auto it = recordIndex_.find(collection);
  return it == recordIndex_.end() ? std::vector<Definition>{} : it->second;
}

std::vector<std::string> Registrar::enabledIDs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, d] : byID_) {
    if (d.Enabled) ids.push_back(id);
  }
  return ids;
}

std::vector<Definition> Registrar::scheduleDefinitions() const {
  std::shared_lock lock(mu_);
  return scheduleDefinitionsLocked();
}

// The caller holds mu_. Comparing with the last entry is enough because repeats are neighbours: a,
// a, b gives a, b.
std::vector<Definition> Registrar::scheduleDefinitionsLocked() const {
  std::vector<Definition> out;
  for (const auto& id : scheduleIDs_) {
    auto it = byID_.find(id);
    if (it != byID_.end() && it->second.Enabled &&
        (out.empty() || out.back().ID != id)) out.push_back(it->second);
  }
  return out;
}

std::string Registrar::signature() const {
  std::shared_lock lock(mu_);
  return registeredHS_;
}

// A second entry for the same invocation replaces the first callback.
void Registrar::addActive(const std::string& invocationId, std::function<void()> cancel) {
  std::unique_lock lock(mu_);
  active_[invocationId] = std::move(cancel);
}

void Registrar::removeActive(const std::string& invocationId) {
  std::unique_lock lock(mu_);
  active_.erase(invocationId);
}

// An unknown invocation is ignored. The callback runs after the lock is released, for the same
// reason as in stop.
void Registrar::cancelActive(const std::string& invocationId) {
  std::function<void()> cancel;
  {
    std::shared_lock lock(mu_);
    auto it = active_.find(invocationId);
    if (it != active_.end()) cancel = it->second;
  }
  if (cancel) cancel();
}

appwebhook::EnqueueWebhookFunc webhookEnqueuer(const std::shared_ptr<Registrar>& r) {
  // The seam outlives any one app, so it holds the registrar weakly; one
  // that has gone answers as a process without functions does.
  return [weak = std::weak_ptr<Registrar>(r)](core::App& tx,
                                               const appwebhook::WebhookFunctionRun& run) -> qs::Result<std::string> {
    // Holds the registrar alive for the length of this call.
    auto registrar = weak.lock();
    if (!registrar) {
      return qs::fail(qs::Error::wrap(fmt::format("webhook function {} is not deployed", qs::textfmt::quote(run.functionID)),
                                      qs::Error("app functions are not available in this process")));
    }
    auto id = EnqueueWebhook(tx, *registrar, run.functionID, run.endpointID, run.eventID, run.eventType, run.payload,
                             run.rawBody, run.lineage);
    // The queue loop looks at once instead of at its next tick, but only
    // once the row can be seen: after the webhook's transaction committed.
    if (id) {
      if (const auto info = tx.TxInfo()) {
        // Locks the weak pointer again, because the registrar may be gone by the time the
        // transaction ends. A rollback passes an error and wakes nobody.
        info->OnComplete([weak](const std::optional<qs::Error>& txErr) -> qs::Status {
          if (auto committed = weak.lock(); committed && !txErr) committed->wake();
          return qs::ok();
        });
      } else {
        registrar->wake();
      }
    }
    return id;
  };
}

void Register(core::App& app) {
  // With either variable set to "1" nothing below is bound: no collections, routes, triggers or
  // loops.
  if (envIsOne("TAVIX_CONTROL") || envIsOne("TAVIX_BACKUP_ONLY")) return;
  auto r = std::make_shared<Registrar>(app);
  // A hosted start fails on a secret its key does not open; a local one
  // warns and goes on.
  sealkey::checkSealedColumnInArchives(
      {std::string(kSecretsCollection), "ciphertext", "name", "function secret", /*startFailsLocally=*/false});

  app.OnBootstrap().BindFunc([](core::BootstrapEvent& e) -> qs::Status {
    // The rest of the bootstrap chain runs first; the secrets are migrated last, once the
    // collections are ensured.
    QS_TRY(e.Next());
    QS_TRY(ensureCollections(*e.App));
    if (auto st = migrateSecrets(*e.App); !st) return qs::fail(qs::Error::wrap("appfunction", st.error()));
    return qs::ok();
  });
  bindRecordTriggers(r, app);
  // The webhooks package queues its function actions through this
  // package's queue, inside the event's transaction.
  appwebhook::setEnqueueWebhook(webhookEnqueuer(r));
  // The definitions are loaded before the routes are bound and the loops started, so neither
  // begins with an empty set.
  app.OnServe().BindFunc([r](core::ServeEvent& e) -> qs::Status {
    r->reconcile();
    if (e.Router) bindRoutes(r, *e.Router);
    r->start();
    return e.Next();
  });
  app.OnTerminate().BindFunc([r](core::TerminateEvent& e) -> qs::Status {
    r->stop();
    return e.Next();
  });
  const std::vector<std::string> tags{std::string(kFunctionsCollection)};
  auto reload = [r](core::RecordEvent& e) -> qs::Status {
    // While suppress is set, row changes do not reload; whoever sets it has to call reconcile
    // afterwards.
    if (!r->suppress.load()) {
      r->reconcile();
      r->wake();
    }
    return e.Next();
  };
  app.OnRecordAfterCreateSuccess(tags).BindFunc(reload);
  app.OnRecordAfterUpdateSuccess(tags).BindFunc([r](core::RecordEvent& e) -> qs::Status {
    if (!r->suppress.load() && e.Record && definitionRuntimeChanged(*e.Record)) {
      r->reconcile();
      r->wake();
    }
    return e.Next();
  });
  app.OnRecordAfterDeleteSuccess(tags).BindFunc(reload);
  // The quota lives in the counter row: every model save of the row (its
  // creation, a quota change, the e-mail budget) runs these hooks once
  // committed, so the next admission reads the limit again. The four usage
  // counts are written with one statement (writeCounterCounts,
  // lowerHistoryCounts and the enqueue's increment) and never pass here.
  const std::vector<std::string> counterTags{std::string(kCountersCollection)};
  auto quotaChanged = [r](core::RecordEvent& e) -> qs::Status {
    r->forgetConcurrency();
    return e.Next();
  };
  app.OnRecordAfterCreateSuccess(counterTags).BindFunc(quotaChanged);
  app.OnRecordAfterUpdateSuccess(counterTags).BindFunc(quotaChanged);
  app.OnRecordAfterDeleteSuccess(counterTags).BindFunc(quotaChanged);
}

}  // namespace tavix::appfunction
