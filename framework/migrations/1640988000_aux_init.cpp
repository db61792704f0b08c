// The log table of the auxiliary database.

#include "framework/core/app.h"
#include "framework/migrations/initial_schema.h"

namespace qs::migrations {

namespace aux_init_steps {

// Every statement carries IF NOT EXISTS, so running it over an existing
// table changes nothing. The last index serves the per-hour statistics.
constexpr const char* kLogsSchema = R"sql(
  CREATE TABLE IF NOT EXISTS {{_logs}} (
    [[id]]      TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL,
    [[level]]   INTEGER DEFAULT 0 NOT NULL,
    [[message]] TEXT DEFAULT "" NOT NULL,
    [[data]]    JSON DEFAULT "{}" NOT NULL,
    [[created]] TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL
  );

  CREATE INDEX IF NOT EXISTS idx_logs_level on {{_logs}} ([[level]]);
  CREATE INDEX IF NOT EXISTS idx_logs_message on {{_logs}} ([[message]]);
  CREATE INDEX IF NOT EXISTS idx_logs_created_hour on {{_logs}} (strftime('%Y-%m-%d %H:00:00', [[created]]));
)sql";

Status up(core::App& txApp) {
  QS_ASSIGN_OR_RETURN(auto db, txApp.AuxDB());
  QS_TRY(db->NewQuery(kLogsSchema).Execute());
  return ok();
}

Status down(core::App& txApp) {
  QS_ASSIGN_OR_RETURN(auto db, txApp.AuxDB());
  QS_TRY(db->DropTable("_logs").Execute());
  return ok();
}

// The journal lives in the main database, so a deleted or replaced
// auxiliary file still counts as migrated: recreate the table then.
Result<bool> logsTableMissing(core::App& txApp, core::MigrationsRunner&, const std::string&) {
  return !txApp.AuxHasTable("_logs");
}

}  // namespace aux_init_steps

core::Migration auxInitMigration() { return core::Migration{aux_init_steps::up, aux_init_steps::down, "1640988000_aux_init", aux_init_steps::logsTableMissing}; }

}  // namespace qs::migrations
