#pragma once

// The one object of the functions package in an app process: the loaded
// definition indexes, the execution slots, the running invocations and the
// deploy lock, with the hooks that keep them in step with the stored
// deployment.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/app.h"
#include "internal/appfunction/definition.h"
#include "internal/appfunction/history_batch.h"
#include "internal/appwebhook/appwebhook.h"

namespace tavix::appfunction {

struct Invocation;
struct ExecutionResult;
// One HTTP-triggered run whose history row is to be written.
struct HTTPHistoryEntry {
  const Invocation* inv;
  const ExecutionResult* outcome;
};

class Registrar {
 public:
  explicit Registrar(qs::core::App& app) : app_(app) {}

  [[nodiscard]] qs::core::App& app() const { return app_; }

  // Reloads the indexes from the stored rows and, when they changed,
  // re-registers the schedule jobs in the same step; never fails (a failed
  // read keeps the current indexes, invalid rows are skipped, an invalid
  // call graph empties them; both logged). Reloads run one at a time.
  void reconcile();
  // Repairs the queue counters and starts the queue and clean-up loops.
  void start();
  // Cancels the running invocations and waits until they have ended.
  void stop();

  [[nodiscard]] bool tryAcquireExecution();
  // The quota's concurrency, read from the counter row once and kept until
  // forgotten; none while the row cannot be read.
  [[nodiscard]] std::optional<int64_t> concurrencyLimit();
  // Forgets the concurrency limit read from the counter row, so the next
  // acquisition reads it again; called whenever that row is saved. A read
  // that was under way meanwhile is not kept.
  void forgetConcurrency();
  void releaseExecution();
  [[nodiscard]] int64_t runningExecutions() const;

  // Coalescing wake of the queue loop: never blocks.
  void wake();
  // Takes a pending wake, if any.
  [[nodiscard]] bool takeWake();
  // Waits for a wake (true) until the timeout or a stop request (false).
  [[nodiscard]] bool waitForWake(std::stop_token stop, std::chrono::milliseconds timeout);

  // Runs the execution on a thread of its own, cancellable through its
  // invocation id; finished threads are joined by the next call.
  void startExecution(std::string invocationId, std::function<void(std::stop_token)> run);

  // The loaded definition of that function id.
  [[nodiscard]] std::optional<Definition> definition(std::string_view functionId) const;
  // The enabled definitions with a record trigger on the collection, one
  // entry per such trigger.
  [[nodiscard]] std::vector<Definition> recordDefinitions(std::string_view collection) const;
  [[nodiscard]] std::string signature() const;
  // The ids of the enabled definitions, sorted.
  [[nodiscard]] std::vector<std::string> enabledIDs() const;
  // The enabled definitions with schedule triggers, by id.
  [[nodiscard]] std::vector<Definition> scheduleDefinitions() const;

  // Running invocations by id, with what cancels them.
  void addActive(const std::string& invocationId, std::function<void()> cancel);
  void removeActive(const std::string& invocationId);
  void cancelActive(const std::string& invocationId);

  // Held exclusively by a deploy for its whole transaction, shared by
  // record enqueues outside transactions.
  std::shared_mutex configMu;
  // Set while a deploy runs: the definition-change hooks then do nothing.
  std::atomic<bool> suppress{false};
  // Shared commits of the history rows of HTTP-triggered calls.
  GroupCommit<HTTPHistoryEntry> httpHistory;

  // Test seams, set before the registrar is shared, so a test can land a
  // competing write at that point: `reloadRead` runs once a reload has read
  // the stored rows, before anything is swapped in; `reloadWaits` when a
  // reload finds another one running and waits for it; `cursorWrite` right
  // before a schedule fire writes its cursor.
  struct Seams {
    std::function<void()> reloadRead;
    std::function<void()> reloadWaits;
    std::function<void()> cursorWrite;
  };
  Seams seams;

 private:
  qs::core::App& app_;

  mutable std::shared_mutex mu_;
  std::map<std::string, Definition, std::less<>> byID_;                    // guarded by mu_
  std::map<std::string, std::vector<Definition>, std::less<>> recordIndex_;  // guarded by mu_
  std::vector<std::string> scheduleIDs_;                                   // guarded by mu_
  std::string registeredHS_;                                               // guarded by mu_
  std::map<std::string, std::function<void()>, std::less<>> active_;      // guarded by mu_
  int64_t running_ = 0;                                                    // guarded by mu_
  std::vector<std::string> scheduleJobs_;  // cron job ids of the schedules; guarded by mu_
  bool schedulesRegistered_ = false;                                       // guarded by mu_
  // Held by a reload from its read of the rows to its last cron job, so a
  // reload that read older rows never swaps them in after a newer one.
  // Taken before mu_.
  std::mutex reloadMu_;

  [[nodiscard]] std::vector<Definition> scheduleDefinitionsLocked() const;  // mu_ held

  // The kept concurrency limit and the number of times it was forgotten: a
  // read stores what it found only when no forget happened since it began,
  // else a read racing a quota change would bring the old limit back.
  std::mutex concurrencyMu_;
  std::optional<int64_t> concurrency_;  // guarded by concurrencyMu_
  uint64_t concurrencyForgets_ = 0;     // guarded by concurrencyMu_

  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool wakePending_ = false;  // guarded by wakeMu_

  void reapExecutions();
  void joinExecutions();

  std::mutex execMu_;
  std::map<uint64_t, std::jthread> executions_;  // guarded by execMu_
  std::vector<uint64_t> finished_;               // guarded by execMu_
  uint64_t nextExecution_ = 0;                   // guarded by execMu_
  std::jthread queueLoop_;
  std::jthread cleanupLoop_;
};

// True for a stored function row that is new or whose runtime fields
// differ from the values it was loaded with.
[[nodiscard]] bool definitionRuntimeChanged(const qs::core::Record& record);

// The stored deployment's state hash: SHA-256 of the sorted lines of id,
// name, entry, content hash, bundle hash and "1"/"0" joined by NUL bytes.
[[nodiscard]] std::string runtimeStateHash(const std::vector<RuntimeDefinition>& defs);

// The signature of a loaded set: the sorted lines of id, content hash and
// bundle hash joined by NUL bytes.
[[nodiscard]] std::string definitionsSignature(const std::vector<Definition>& defs);

// A definition from a stored row (the JSON fields decoded leniently).
[[nodiscard]] qs::Result<Definition> definitionFromRecord(const qs::core::Record& record);

// The stored deployment, checked and sorted by id.
[[nodiscard]] qs::Result<std::vector<RuntimeDefinition>> currentDefinitions(qs::core::App& app);

// Rewrites the whole stored deployment in one transaction; nothing is kept
// on failure.
[[nodiscard]] qs::Status reconcileDefinitions(Registrar& r, const std::vector<RuntimeDefinition>& defs,
                                              const std::string& stateHash,
                                              const std::optional<RuntimeQuota>& quota);

// Cancels the pending and running invocations of a function removed by a
// release.
[[nodiscard]] qs::Status cancelFunctionInvocations(Registrar& r, qs::core::App& app, std::string_view functionId,
                                                   std::string_view message);

// The queue behind the webhooks package's function actions: enqueues into
// the caller's transaction and wakes the queue loop once it committed.
[[nodiscard]] appwebhook::EnqueueWebhookFunc webhookEnqueuer(const std::shared_ptr<Registrar>& r);

// Binds the functions package on the app unless the process is the control
// plane or backup-only.
void Register(qs::core::App& app);

}  // namespace tavix::appfunction
