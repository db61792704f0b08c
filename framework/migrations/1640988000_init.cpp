// The initial schema of the main database.

#include "framework/core/app.h"
#include "framework/migrations/initial_schema.h"

namespace qs::migrations {

namespace init_steps {

// No IF NOT EXISTS in either statement: on a database that already has
// the table the initial migration must fail rather than pass silently.
constexpr const char* kParamsSchema = R"sql(
  CREATE TABLE {{_params}} (
    [[id]]      TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL,
    [[value]]   JSON DEFAULT NULL,
    [[created]] TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL,
    [[updated]] TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL
  );
)sql";

// A rule column holds the rule text; NULL lets only superusers pass, the
// empty text everyone.
constexpr const char* kCollectionsSchema = R"sql(
  CREATE TABLE {{_collections}} (
    [[id]]         TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL,
    [[system]]     BOOLEAN DEFAULT FALSE NOT NULL,
    [[type]]       TEXT DEFAULT "base" NOT NULL,
    [[name]]       TEXT UNIQUE NOT NULL,
    [[fields]]     JSON DEFAULT "[]" NOT NULL,
    [[indexes]]    JSON DEFAULT "[]" NOT NULL,
    [[listRule]]   TEXT DEFAULT NULL,
    [[viewRule]]   TEXT DEFAULT NULL,
    [[createRule]] TEXT DEFAULT NULL,
    [[updateRule]] TEXT DEFAULT NULL,
    [[deleteRule]] TEXT DEFAULT NULL,
    [[options]]    JSON DEFAULT "{}" NOT NULL,
    [[created]]    TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL,
    [[updated]]    TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL
  );

  CREATE INDEX IF NOT EXISTS idx__collections_type on {{_collections}} ([[type]]);
)sql";

Status up(core::App& txApp) {
  if (auto st = createParamsTable(txApp); !st) return fail(Error::wrap("_params exec error", st.error()));
  if (auto st = createCollectionsTable(txApp); !st) return fail(Error::wrap("_collections exec error", st.error()));
  return createSystemCollections(txApp);
}

// Dropped directly, one table at a time: no model hooks run.
Status down(core::App& txApp) {
  QS_TRY(dropSystemCollectionTables(txApp));
  QS_ASSIGN_OR_RETURN(auto db, txApp.DB());
  for (const char* table : {"_params", "_collections"}) QS_TRY(db->DropTable(table).Execute());
  return ok();
}

}  // namespace init_steps

Status createParamsTable(core::App& txApp) {
  QS_ASSIGN_OR_RETURN(auto db, txApp.DB());
  QS_TRY(db->NewQuery(init_steps::kParamsSchema).Execute());
  return ok();
}

Status createCollectionsTable(core::App& txApp) {
  QS_ASSIGN_OR_RETURN(auto db, txApp.DB());
  QS_TRY(db->NewQuery(init_steps::kCollectionsSchema).Execute());
  return ok();
}

core::Migration initMigration() { return core::Migration{init_steps::up, init_steps::down, "1640988000_init", nullptr}; }

}  // namespace qs::migrations
