#pragma once

// Applies and reverts the migrations of one list and keeps their journal,
// the table _migrations in the main database: one row (file, applied) per
// applied migration, `applied` in microseconds since the Unix epoch.
//
// Up and Down run inside a transaction on the auxiliary database with one
// on the main database inside it, so every step sees an app bound to both,
// and any failure undoes the whole run on both databases, journal included.
// A runner is made per operation on the starting thread.

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/migrations_list.h"
#include "framework/tools/errors/error.h"

namespace qs::core {

class App;

class MigrationsRunner {
 public:
  // Asked before "down" reverts anything; true goes on.
  using ConfirmFunc = std::function<bool(std::string_view question)>;

  MigrationsRunner(App& app, MigrationsList list);

  // The command interface: args[0] is "up" (also when args is empty),
  // "down [count]" or "history-sync"; messages go to the output stream.
  // Any other command fails with `unsupported command: "<cmd>"`.
  [[nodiscard]] Status Run(const std::vector<std::string>& args);

  // Applies every pending migration (and the journaled ones whose re-apply
  // condition answers true), in list order; returns their names.
  [[nodiscard]] Result<std::vector<std::string>> Up();
  // Reverts up to `count` of the most recently applied migrations of the
  // list; returns their names, newest first.
  [[nodiscard]] Result<std::vector<std::string>> Down(int count);
  // Deletes the journal rows of names that are not in the list.
  [[nodiscard]] Status RemoveMissingAppliedMigrations();

  [[nodiscard]] const std::string& TableName() const { return tableName_; }
  [[nodiscard]] const MigrationsList& List() const { return list_; }

  // Where Run writes (standard output by default) and how "down" asks
  // (a yes/no question on the terminal, default no).
  void SetOutput(std::ostream& out) { out_ = &out; }
  void SetConfirm(ConfirmFunc fn) { confirm_ = std::move(fn); }

 private:
  Status initMigrationsTable();
  // The names "down" would revert, read outside any transaction.
  Result<std::vector<std::string>> lastAppliedMigrations(int limit);
  bool isMigrationApplied(App& txApp, const std::string& file) const;
  Status saveAppliedMigration(App& txApp, const std::string& file) const;
  Status saveRevertedMigration(App& txApp, const std::string& file) const;
  // Runs fn with an app bound to an auxiliary and a main transaction.
  Status inTransactions(const std::function<Status(App& txApp)>& fn);
  void printSuccess(std::string_view line);

  App* app_;
  std::string tableName_ = "_migrations";
  MigrationsList list_;
  bool inited_ = false;
  std::ostream* out_;
  ConfirmFunc confirm_;
};

[[nodiscard]] MigrationsRunner NewMigrationsRunner(App& app, MigrationsList list);

// The journal time of now: microseconds since the Unix epoch.
[[nodiscard]] int64_t migrationTimestampNow();

}  // namespace qs::core
