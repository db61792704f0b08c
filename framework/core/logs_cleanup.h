#pragma once

// Keeping the stored logs within their retention and within the size
// budget of the log database, with deletes that never need the room of a
// whole table in the write-ahead log, and telling the code that changed
// the settings when a clean-up failed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "framework/core/logs_config.h"
#include "framework/tools/errors/error.h"

namespace qs::core {

class BaseApp;

// While one lives, a clean-up of the stored logs that this thread runs (a
// settings reload runs one) puts its first failure here, so that the code
// that saved the settings can tell its caller. Scopes nest: the innermost
// one hears of the failure.
class LogsCleanupReport {
 public:
  LogsCleanupReport();
  ~LogsCleanupReport();
  LogsCleanupReport(const LogsCleanupReport&) = delete;
  LogsCleanupReport& operator=(const LogsCleanupReport&) = delete;

  [[nodiscard]] const std::optional<Error>& failure() const { return failure_; }
  // Hands the failure to this thread's innermost report, if there is one
  // and it holds none yet.
  static void noteFailure(const Error& err);

 private:
  std::optional<Error> failure_;
  LogsCleanupReport* outer_;
};

// The clean-up of a settings reload. With maxDays 0 every row goes, by a
// delete without a condition, which frees the table's pages without first
// writing each of them to the write-ahead log, and a VACUUM gives the space
// back. Otherwise the rows at or past maxDays days and those below
// minLevel go, in batches, and then the size budget is applied. Each
// failure is logged at error level and noted in the LogsCleanupReport.
void cleanupLogs(BaseApp& app, const LogsConfig& config);

// Deletes the rows created at or before the time, in batches.
[[nodiscard]] Status deleteLogsCreatedUpTo(BaseApp& app, std::chrono::system_clock::time_point createdBefore);

// Keeps the log database within `maxSize` bytes: when its pages in use
// exceed it, the oldest rows are deleted down to nine tenths of it. The
// pages they free take new rows, so the file stops growing at about the
// budget. With `compact`, a file whose free pages exceed half the budget
// (filled before the budget existed, or the budget was lowered) is also
// vacuumed; a prune here compacts too.
// The write-ahead log counts in the budget: past a quarter of it
// (logsWalShare) it is checkpointed and emptied after the check.
[[nodiscard]] Status keepLogsWithinSize(BaseApp& app, int64_t maxSize, bool compact);

// A file of the data directory that holds room for the clean-up of the
// stored logs: on a disk the logs filled, even the delete of every entry
// needs a few pages. A clean-up removes it first when the disk has less
// room than it holds, and makes it again after. It reads as zeros: in a
// backup it takes a few kilobytes.
inline constexpr std::string_view kLogsReserveName = ".qs_logs_reserve";
inline constexpr int64_t kLogsReserveBytes = int64_t{4} << 20;

// Makes the reserve when it is missing and the disk has room for it and as
// much again beside it.
void ensureLogsReserve(const BaseApp& app);

// The budget the logs get: `maxSize`, or, when the disk of the data
// directory cannot hold that, half of the room the logs have there (what
// they take now and what is free), never below kMinLogsMaxSize; `capped`
// tells which.
struct LogsBudget {
  int64_t bytes = 0;
  bool capped = false;
};
[[nodiscard]] LogsBudget logsBudget(const BaseApp& app, int64_t maxSize);

// The share of a budget the write-ahead log of the logs may take.
[[nodiscard]] int64_t logsWalShare(int64_t budget);

// When the write-ahead log is past its share of `budget`: checkpoints and
// empties it without waiting for readers. False while it stays past twice
// its share (a reader holds it): the next entries are dropped rather than
// the log grown.
[[nodiscard]] bool keepLogsWalWithinShare(BaseApp& app, int64_t budget);

}  // namespace qs::core
