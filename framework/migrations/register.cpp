/*
 * Fills the two migration lists: the framework's own in one fixed sequence, and the program's one
 * at a time under a given name or the caller's file name.
 */
#include <mutex>

#include "framework/tools/osutils/clean_path.h"

#include "framework/migrations/initial_schema.h"
#include "framework/migrations/migrations.h"
#include "framework/migrations/repair_migrations.h"

namespace qs::migrations {

void RegisterSystemMigrations() {
  // Shared by all calls in the process: the first one fills the list, and concurrent callers wait
  // until it is done.
  static std::once_flag once;
  std::call_once(once, [] {
    auto& list = core::SystemMigrations();
    // Both names are fixed and non-empty, so neither add can fail.
    (void)list.Add(auxInitMigration());
    (void)list.Add(initMigration());
    (void)list.Add(upgradeOlderSchemaMigration());
    (void)list.Add(deleteRulesMigration());
    (void)list.Add(checksumIdsMigration());
    (void)list.Add(otpSentToMigration());
    (void)list.Add(authAlertTemplatesMigration());
    (void)list.Add(normalizeIndexesMigration());
    (void)list.Add(emailChangeRateLimitMigration());
    (void)list.Add(unprovenPasswordsMigration());
  });
}

Status Register(core::MigrationFunc up, core::MigrationFunc down, std::string file) {
  return core::AppMigrations().Register(std::move(up), std::move(down), std::move(file));
}

Status Register(core::MigrationFunc up, core::MigrationFunc down, std::source_location caller) {
  const std::string path = caller.file_name();
  // An unknown caller path stays an empty name, so the overload above rejects it instead of
  // journaling a made-up one.
  return Register(std::move(up), std::move(down), path.empty() ? std::string() : osutils::BaseName(path));
}

}  // namespace qs::migrations
