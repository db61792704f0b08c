/*
 * Keeps the app's cron entries and a table of record events in step with the enabled job rows, and
 * runs jobs when either one fires. reconcile loads the rows, registers timed jobs with the cron
 * and groups record-triggered ones by schedule and collection. runScheduled and handleRecordEvent
 * check the write fence, run the job and store its last run. A shared mutex guards the registrar's
 * state: reconcile holds it exclusively, while event handling copies its jobs under a shared lock
 * and runs them after releasing it.
 */
#include "internal/appcron/registrar.h"

#include <fmt/format.h>

#include "framework/core/base_app.h"
#include "framework/tools/cron/cron.h"
#include "framework/tools/mailer/background_sender.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/appcron/actions.h"
#include "internal/appcron/fence.h"
#include "internal/appcron/placement.h"

namespace tavix::appcron {

namespace {

using qs::textfmt::quote;
using qs::textfmt::trimSpace;

// The zero byte marks where the schedule ends and the collection begins, so two different pairs
// cannot run together into one key.
std::string eventKey(std::string_view schedule, std::string_view collection) {
  std::string key(schedule);
  key += '\0';
  key += collection;
  return key;
}

// jobFromRecord checks only schedule and jitter, so the rules on collection, time window and
// actions are applied here at each event. They come before the filter query and the mail, so a job
// that breaks one sends nothing.
qs::Status checkEventJob(const cronJob& job, const qs::core::Record& record) {
  if (!job.recordTriggered()) return qs::fail(fmt::format("schedule {} is not record-triggered", quote(job.Schedule)));
  if (!allowedCollectionName(job.Collection) || job.Collection != record.Collection()->Name) {
    return qs::fail(fmt::format("event record does not belong to allowed collection {}", quote(job.Collection)));
  }
  if (!job.Compiled.cutoffParam.empty() || job.Action.olderThanDays != 0 || !job.Action.dateField.empty()) {
    return qs::fail("record-triggered jobs cannot use a time window");
  }
  const auto& actions = job.Action.actions;
  if (actions.empty()) return qs::fail("job has no actions");
  // Ten actions pass and eleven fail.
  if (actions.size() > static_cast<size_t>(kMaxActions)) {
    return qs::fail(fmt::format("job exceeds the {}-action limit", kMaxActions));
  }
  for (const auto& a : actions) {
    if (a.type != "notify") {
      return qs::fail(fmt::format("record-triggered jobs only support notify actions, got {}", quote(a.type)));
    }
    if (trimSpace(a.to).empty() || trimSpace(a.subject).empty() || trimSpace(a.body).empty()) {
      return qs::fail("notify requires recipient, subject, and body");
    }
  }
  return qs::ok();
}

// Whether the saved record passes the job's filter. The record id is bound
// like every other parameter, never written into the filter text.
qs::Result<bool> eventRecordMatches(qs::core::App& app, const cronJob& job, const qs::core::RecordPtr& record) {
  // A blank filter matches every record, with no query made.
  if (trimSpace(job.Compiled.filter).empty()) return true;
  qs::sqldb::Params own{{"eventRecordId", record->Id}};
  qs::sqldb::Params compiled;
  for (const auto& [name, value] : job.Compiled.params) compiled[name] = qs::sqldb::fromAny(value);
  // The inner parentheses keep the filter in one piece. Without them a filter such as a || b would
  // read as (id && a) || b and could match some other record.
  auto found = app.FindRecordsByFilter(record->Collection(), "(id = {:eventRecordId} && (" + job.Compiled.filter + "))",
                                       "id", 1, 0, {own, compiled});
  if (!found) return qs::fail(qs::Error::wrap("event predicate", found.error()));
  return found->size() == 1;
}

}  // namespace

// The order by jobId keeps aggregateHash stable for an unchanged set. At most kMaxEnabledJobs rows
// are read, and a malformed one counts towards that limit although it is logged and skipped, so
// that it does not hold up the others.
qs::Result<std::vector<cronJob>> loadEnabledJobs(qs::core::App& app) {
  QS_ASSIGN_OR_RETURN(auto collection, app.FindCachedCollectionByNameOrId(kCronsCollection));
  QS_ASSIGN_OR_RETURN(auto records, app.FindRecordsByFilter(collection, "enabled = true", "jobId", kMaxEnabledJobs));
  std::vector<cronJob> jobs;
  for (const auto& record : records) {
    auto job = jobFromRecord(*record);
    if (!job) {
      app.Logger().Warn("appcron: skipping malformed job record", {{"id", record->Id}, {"err", job.error()}});
      continue;
    }
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

// Returns 1 once the mail task is queued, not when it is sent, and 0 when the filter does not
// match or the queue refuses the task. A fence or a broken job rule is an error instead.
qs::Result<int64_t> executeEvent(qs::core::App& app, const cronJob& job, const qs::core::RecordPtr& record) {
  if (migrationFenced(app.DataDir())) return qs::fail(ErrFenced);
  QS_TRY(checkEventJob(job, *record));
  QS_ASSIGN_OR_RETURN(bool matches, eventRecordMatches(app, job, record));
  if (!matches) return 0;
  // The mails go out on the background sender, so the request that saved
  // the record never waits on a mail server; they read a copy of it.
  qs::core::AppPtr owner = qs::core::sharedApp(app);
  // The task may run after a transaction has ended, so it takes the parent app instead of the one
  // bound to the transaction.
  if (auto tx = owner->TxInfo()) {
    if (auto parent = tx->parent()) owner = std::move(parent);
  }
  // Everything is captured by value, because `job` and `record` are references that may be gone by
  // the time the task runs.
  auto queued = qs::mailer::BackgroundMail().Submit(
      [owner, actions = job.Action.actions, copy = record->Clone(), jobId = job.JobID] {
        if (auto st = applyToRecord(*owner, actions, false, copy); !st) {
          owner->Logger().Error("appcron: record automation mail failed",
                                {{"job", jobId}, {"record", copy->Id}, {"err", st.error()}});
        }
      });
  if (!queued) {
    owner->Logger().Error("appcron: record automation mail dropped",
                          {{"job", job.JobID}, {"record", record->Id}, {"err", queued.error()}});
    return 0;
  }
  return 1;
}

// Does not move jobs that are already registered. The seed is read when reconcile builds
// expressions, so it has to be set before the first one.
void registrar::setSeed(std::string seed) {
  std::unique_lock lock(mu_);
  seed_ = std::move(seed);
}

void registrar::reconcile() {
  std::unique_lock lock(mu_);
  auto jobs = loadEnabledJobs(app_);
  // When loading fails, the earlier registrations and hash stay in place and the old jobs keep
  // running.
  if (!jobs) {
    app_.Logger().Warn("appcron: load jobs failed", {{"err", jobs.error()}});
    return;
  }
  const std::string hash = aggregateHash(*jobs);
  // A row change that leaves ids and spec hashes alone, such as a new last-run value, ends here.
  // `reconciled_` lets the first pass through whatever `hash_` holds.
  if (reconciled_ && hash == hash_) return;

  // Old entries go first, so a job that was deleted or disabled is simply not added again.
  for (const auto& id : cronIds_) app_.Cron().Remove(id);
  cronIds_.clear();

  std::map<std::string, std::vector<cronJob>> events;
  size_t recordTriggered = 0;
  // A weak pointer keeps the cron entries from holding the registrar alive; once it is gone, a
  // tick does nothing.
  std::weak_ptr<registrar> self = weak_from_this();
  for (const auto& job : *jobs) {
    if (job.recordTriggered()) {
      events[eventKey(job.Schedule, job.Collection)].push_back(job);
      ++recordTriggered;
      continue;
    }
    const std::string expr = cronExpr(seed_ + ":" + job.JobID, job.Schedule, job.JitterMinutes);
    std::string id = std::string(kCronIdPrefix) + job.JobID;
    // The job is captured as a copy, so ticks use the row as it was at this reconcile until the
    // entry is replaced.
    auto added = app_.Cron().Add(id, expr, [self, job] {
      if (auto r = self.lock()) r->runScheduled(job);
    });
    if (!added) {
      app_.Logger().Warn("appcron: register failed", {{"job", job.JobID}, {"expr", expr}, {"err", added.error()}});
      continue;
    }
    cronIds_.push_back(std::move(id));
  }
  events_ = std::move(events);
  hash_ = hash;
  reconciled_ = true;
  app_.Logger().Info("appcron: reconciled automations",
                     {{"scheduled", cronIds_.size()}, {"recordTriggered", recordTriggered}});
}

// A failed job is logged and its last run is still stored, with 0 rows affected.
void registrar::runScheduled(const cronJob& job) {
  if (migrationFenced(app_.DataDir())) {
    app_.Logger().Info("appcron: skipped while migration write fence is active", {{"job", job.JobID}});
    return;
  }
  int64_t affected = 0;
  if (auto r = execute(app_, job)) {
    affected = *r;
  } else {
    app_.Logger().Warn("appcron: job failed", {{"job", job.JobID}, {"err", r.error()}});
  }
  // The fence is looked up again because the marker may have appeared while the job was running.
  if (!migrationFenced(app_.DataDir())) writeLastRun(app_, job.recordId, affected);
}

void registrar::handleRecordEvent(qs::core::App& app, std::string_view kind, const qs::core::RecordPtr& record) {
  if (!record || !record->Collection()) return;
  const std::string& collection = record->Collection()->Name;
  // This check needs no file lookup, so it comes before the fence and drops managed collections
  // early.
  if (!allowedCollectionName(collection)) return;
  if (migrationFenced(app.DataDir())) {
    app.Logger().Info("appcron: record automation skipped while migration write fence is active",
                      {{"collection", collection}});
    return;
  }
  std::vector<cronJob> jobs;
  {
    // The lock covers the copy alone. Running jobs under it would block if a write to a job row
    // led back to reconcile, which wants the same mutex exclusively.
    std::shared_lock lock(mu_);
    if (auto it = events_.find(eventKey(kind, collection)); it != events_.end()) jobs = it->second;
  }
  // Each job stands alone: a failure is logged and the loop goes on to the next one.
  for (const auto& job : jobs) {
    int64_t affected = 0;
    if (auto r = executeEvent(app, job, record)) {
      affected = *r;
    } else {
      app.Logger().Warn("appcron: record automation failed",
                        {{"job", job.JobID}, {"schedule", job.Schedule}, {"record", record->Id}, {"err", r.error()}});
    }
    if (!migrationFenced(app.DataDir())) writeLastRun(app, job.recordId, affected);
  }
}

// Returns a copy, so the caller can use the list after the lock is released.
std::vector<std::string> registrar::registeredIds() const {
  std::shared_lock lock(mu_);
  return cronIds_;
}

}  // namespace tavix::appcron
