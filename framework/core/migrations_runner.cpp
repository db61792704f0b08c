/*
 * Applies and reverts schema migrations and keeps a journal table with one row per applied file
 * name. Run turns command arguments into calls to Up, Down or RemoveMissingAppliedMigrations and
 * prints the outcome. Up and Down create the table first, then do their steps and journal writes
 * inside one pair of nested transactions, so a failing step ends the whole batch with an error.
 * The time journaled on apply decides the order of reverting, newest first.
 */
#include "framework/core/migrations_runner.h"

#include <charconv>
#include <chrono>
#include <iostream>

#include "framework/core/app.h"
#include "framework/tools/color/color.h"
#include "framework/tools/osutils/prompt.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {

namespace {

// The count argument of "down": a decimal integer with an optional sign;
// anything else (also a number out of range) counts as 0.
int parseCount(std::string_view text) {
  // from_chars accepts a minus sign but no plus, so a leading plus is dropped first: "+3" gives 3.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Comparing ptr with end refuses trailing text: "3x" parses as 3 but counts as 0.
  if (ec != std::errc() || ptr != end || text.empty()) return 0;
  return value;
}

std::string joinLines(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '\n';
    out += names[i];
  }
  return out;
}

}  // namespace

// Microseconds since the Unix epoch, 16 digits for present dates, which is the width
// lastAppliedMigrations sorts by.
int64_t migrationTimestampNow() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

MigrationsRunner NewMigrationsRunner(App& app, MigrationsList list) { return MigrationsRunner(app, std::move(list)); }

// Keeps only the address of app, which must outlive the runner, but holds its own list: migrations
// registered elsewhere later are not seen here.
MigrationsRunner::MigrationsRunner(App& app, MigrationsList list)
    : app_(&app),
      list_(std::move(list)),
      out_(&std::cout),
      confirm_([](std::string_view question) { return osutils::YesNoPrompt(question, false); }) {}

Status MigrationsRunner::initMigrationsTable() {
  if (inited_) return ok();
  QS_ASSIGN_OR_RETURN(auto db, app_->DB());
  QS_TRY(db->NewQuery("CREATE TABLE IF NOT EXISTS {{" + tableName_ +
                      "}} (file VARCHAR(255) PRIMARY KEY NOT NULL, applied INTEGER NOT NULL)")
             .Execute());
  // Set only after the statement succeeded, so a failed creation is tried again on the next call.
  inited_ = true;
  return ok();
}

// The auxiliary transaction is the outer one and fn runs in the inner one. An error from fn is
// returned through both.
Status MigrationsRunner::inTransactions(const std::function<Status(App& txApp)>& fn) {
  return app_->AuxRunInTransaction([&](App& auxApp) -> Status { return auxApp.RunInTransaction(fn); });
}

bool MigrationsRunner::isMigrationApplied(App& txApp, const std::string& file) const {
  auto db = txApp.DB();
  if (!db) return false;
  auto found = (*db)->Select({"(1)"}).From(tableName_).Where(sqldb::HashExp({{"file", file}})).Limit(1).Scalar();
  return found && found->toInt() > 0;
}

Status MigrationsRunner::saveAppliedMigration(App& txApp, const std::string& file) const {
  QS_ASSIGN_OR_RETURN(auto db, txApp.DB());
  QS_TRY(db->Insert(tableName_, {{"file", file}, {"applied", migrationTimestampNow()}}).Execute());
  return ok();
}

Status MigrationsRunner::saveRevertedMigration(App& txApp, const std::string& file) const {
  QS_ASSIGN_OR_RETURN(auto db, txApp.DB());
  QS_TRY(db->Delete(tableName_, sqldb::HashExp({{"file", file}})).Execute());
  return ok();
}

Result<std::vector<std::string>> MigrationsRunner::Up() {
  QS_TRY(initMigrationsTable());
  std::vector<std::string> applied;
  Status st = inTransactions([&](App& txApp) -> Status {
    for (const auto& m : list_.Items()) {
      // The lookup goes through txApp, as the journal writes do, so of two entries with the same
      // name the second finds the row of the first and is skipped, unless its re-apply condition
      // returns true.
      if (isMigrationApplied(txApp, m->File)) {
        if (!m->ReapplyCondition) continue;
        QS_ASSIGN_OR_RETURN(bool reapply, m->ReapplyCondition(txApp, *this, m->File));
        if (!reapply) continue;
        // The row is written anew, with a new time, once it applied.
        if (auto rm = saveRevertedMigration(txApp, m->File); !rm) {
          return fail(Error::wrap("failed to save reverted migration info for " + m->File, rm.error()));
        }
      }
      if (m->Up) {
        if (auto up = m->Up(txApp); !up) {
          return fail(Error::wrap("failed to apply migration " + m->File, up.error()));
        }
      }
      // A migration without an Up step is journaled too, so it counts as applied next time.
      if (auto save = saveAppliedMigration(txApp, m->File); !save) {
        return fail(Error::wrap("failed to save applied migration info for " + m->File, save.error()));
      }
      applied.push_back(m->File);
    }
    return ok();
  });
  if (!st) return std::unexpected(st.error());
  return applied;
}

// Names that are journaled but not in the list are left out, as they have no Down step here to
// run. In the sort key, substr from 0 with length 17 yields 16 characters, because positions start
// at 1: 1700000000 becomes 1700000000000000. Equal times fall back to the name, descending, which
// reverses the order of application.
Result<std::vector<std::string>> MigrationsRunner::lastAppliedMigrations(int limit) {
  std::vector<sqldb::Value> names;
  names.reserve(list_.size());
  for (const auto& m : list_.Items()) names.emplace_back(m->File);
  QS_ASSIGN_OR_RETURN(auto db, app_->DB());
  // Padding to 16 digits puts times journaled in seconds or milliseconds
  // in their place among microsecond times.
  QS_ASSIGN_OR_RETURN(auto values, db->Select({"file"})
                                       .From(tableName_)
                                       .Where(sqldb::NewExp("applied IS NOT NULL"))
                                       .AndWhere(sqldb::In("file", std::move(names)))
                                       .OrderBy({"substr(applied||'0000000000000000', 0, 17) DESC", "file DESC"})
                                       .Limit(limit < 0 ? 0 : limit)
                                       .Column());
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(v.toText());
  return out;
}

Result<std::vector<std::string>> MigrationsRunner::Down(int count) {
  QS_TRY(initMigrationsTable());
  QS_ASSIGN_OR_RETURN(auto names, lastAppliedMigrations(count));
  std::vector<std::string> reverted;
  Status st = inTransactions([&](App& txApp) -> Status {
    for (const auto& name : names) {
      for (const auto& m : list_.Items()) {
        if (m->File != name) continue;
        // The list may hold a name twice, so the limit on names alone does not bound the steps.
        // With count 1 and two entries of that name, only the first is reverted. A count of 0 or
        // less reverts nothing.
        if (static_cast<int>(reverted.size()) >= count) return ok();
        if (m->Down) {
          if (auto down = m->Down(txApp); !down) {
            return fail(Error::wrap("failed to revert migration " + name, down.error()));
          }
        }
        if (auto save = saveRevertedMigration(txApp, name); !save) {
          return fail(Error::wrap("failed to save reverted migration info for " + name, save.error()));
        }
        reverted.push_back(name);
      }
    }
    return ok();
  });
  if (!st) return std::unexpected(st.error());
  return reverted;
}

// Deletes journal rows without running any Down step. The table must exist already; Run creates it
// beforehand.
Status MigrationsRunner::RemoveMissingAppliedMigrations() {
  std::vector<sqldb::Value> names;
  names.reserve(list_.size());
  for (const auto& m : list_.Items()) names.emplace_back(m->File);
  QS_ASSIGN_OR_RETURN(auto db, app_->DB());
  QS_TRY(db->Delete(tableName_, sqldb::NotIn("file", std::move(names))).Execute());
  return ok();
}

void MigrationsRunner::printSuccess(std::string_view line) {
  *out_ << color::green(line) << '\n';
}

Status MigrationsRunner::Run(const std::vector<std::string>& args) {
  QS_TRY(initMigrationsTable());
  const std::string cmd = args.empty() ? "up" : args[0];

  if (cmd == "up") {
    QS_ASSIGN_OR_RETURN(auto applied, Up());
    if (applied.empty()) {
      printSuccess("No new migrations to apply.");
    } else {
      for (const auto& name : applied) printSuccess("Applied " + name);
    }
    return ok();
  }

  if (cmd == "down") {
    int count = 1;
    if (args.size() > 1) {
      count = parseCount(args[1]);
      // A negative count stands for the whole list: with 12 migrations, "-1" becomes 12. Passed on
      // unchanged it would revert nothing.
      if (count < 0) count = static_cast<int>(list_.size());
    }
    QS_ASSIGN_OR_RETURN(auto names, lastAppliedMigrations(count));
    std::string question = "\n";
    question += joinLines(names);
    question += "\nDo you really want to revert the last ";
    question += std::to_string(count);
    question += " applied migration(s)?";
    if (!confirm_(question)) {
      *out_ << "The command has been cancelled\n";
      return ok();
    }
    QS_ASSIGN_OR_RETURN(auto reverted, Down(count));
    if (reverted.empty()) {
      printSuccess("No migrations to revert.");
    } else {
      for (const auto& name : reverted) printSuccess("Reverted " + name);
    }
    return ok();
  }

  if (cmd == "history-sync") {
    QS_TRY(RemoveMissingAppliedMigrations());
    printSuccess("The " + tableName_ + " table was synced with the available migrations.");
    return ok();
  }

  return fail("unsupported command: " + textfmt::quote(cmd));
}

}  // namespace qs::core
