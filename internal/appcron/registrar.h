#pragma once

// The registrar keeps the app's enabled cron jobs in step with `qs_crons`:
// scheduled jobs as jobs of the framework cron under "tavix-cron:<jobId>",
// record-triggered ones in an index by event and collection. It has no
// threads: scheduled runs happen on the cron's, record automations on the
// thread that saved the record.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/app.h"
#include "internal/appcron/job.h"

namespace tavix::appcron {

inline constexpr std::string_view kCronIdPrefix = "tavix-cron:";

// The enabled jobs, by jobId, at most 200; malformed rows are logged and
// skipped.
[[nodiscard]] qs::Result<std::vector<cronJob>> loadEnabledJobs(qs::core::App& app);

// Runs a record-triggered job for one saved record: 1 when its actions
// were queued on the background mail sender (a failure there is logged at
// error level), 0 when the record does not match its filter or the queue
// was full (logged too).
[[nodiscard]] qs::Result<int64_t> executeEvent(qs::core::App& app, const cronJob& job,
                                               const qs::core::RecordPtr& record);

class registrar : public std::enable_shared_from_this<registrar> {
 public:
  explicit registrar(qs::core::App& app) : app_(app) {}

  // The data directory that places this app's scheduled jobs.
  void setSeed(std::string seed);

  // Loads the enabled jobs and, when the set changed since the last
  // reconcile, replaces every registration. A load failure keeps the
  // current ones.
  void reconcile();

  // The record automations of `kind` ("on-create", "on-update") for a saved
  // record: matched in the calling thread through `app`, their mails
  // handed to the background sender.
  void handleRecordEvent(qs::core::App& app, std::string_view kind, const qs::core::RecordPtr& record);

  // The cron ids registered now (tests).
  [[nodiscard]] std::vector<std::string> registeredIds() const;

 private:
  void runScheduled(const cronJob& job);

  qs::core::App& app_;
  mutable std::shared_mutex mu_;
  std::string seed_;                                     // guarded by mu_
  bool reconciled_ = false;                              // guarded by mu_
  std::string hash_;                                     // guarded by mu_
  std::vector<std::string> cronIds_;                     // guarded by mu_
  std::map<std::string, std::vector<cronJob>> events_;  // guarded by mu_
};

}  // namespace tavix::appcron
