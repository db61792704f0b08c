#pragma once

// The check of an extracted archive before a restore lets it replace the
// data directory.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/tools/errors/error.h"

namespace qs::sqldb {
class DB;
}

namespace qs::core {

class App;

// Opens the archive's data.db (required) and auxiliary.db (when present)
// read-only from `extractDir` and checks each: a regular file with an
// SQLite header, `PRAGMA quick_check` answering ok, for data.db the system
// tables that the running app's own database has, stored settings that
// open with this process's encryption key, and every registered archive
// check. Fails with "<file> <what is wrong>" ("data.db is not an SQLite
// database"); nothing is changed either way.
[[nodiscard]] Status checkRestorableDatabases(App& app, const std::string& extractDir);

// A check of what a package stores in data.db, run on the archive's
// data.db (opened read-only) before a restore: the packages that keep
// sealed secrets try to open each with the keys the restored start will
// have (the configured key, and outside the fleet the key file inside the
// extraction `extractDir`), so that an archive whose start would fail on
// them is refused while the app still serves. Its error says what it found;
// the restore puts "data.db " before it.
using ArchiveCheck = std::function<Status(App& app, sqldb::DB& archive, const std::string& extractDir)>;

// Adds the check under `name` (once per process; a second registration
// under the same name replaces the first).
void registerArchiveCheck(const std::string& name, ArchiveCheck check);

// How the caller of a restore run in the background hears whether the
// archive passed its checks: ok once it did (the restore then waits
// `graceAfterPass` before it swaps, for the caller's answer to get out), the
// restore's error when it failed before, or nothing when `bound` passed
// first. Each restore reports to the watch of its own caller: the thread
// that runs it calls reportFromThisThread first.
class RestoreCheckWatch {
 public:
  [[nodiscard]] static std::shared_ptr<RestoreCheckWatch> expect(std::chrono::milliseconds graceAfterPass);
  [[nodiscard]] std::optional<Status> wait(std::chrono::milliseconds bound);
  // The restore that this thread runs next reports to this watch.
  void reportFromThisThread() const;

  struct State;
  explicit RestoreCheckWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

namespace restore_detail {
// Tells the expecting caller, if any, the outcome of the checks; after a
// pass, waits the caller's grace.
void reportRestoreCheck(const Status& outcome);
}  // namespace restore_detail

}  // namespace qs::core
