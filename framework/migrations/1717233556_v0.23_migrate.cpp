// The upgrade of a data directory written by the older schema generation.
// A database of the current generation has nothing to convert.

#include "framework/core/app.h"
#include "framework/migrations/repair_migrations.h"

namespace qs::migrations {

core::Migration upgradeOlderSchemaMigration() {
  return core::Migration{[](core::App&) -> Status { return ok(); }, nullptr, "1717233556_v0.23_migrate", nullptr};
}

}  // namespace qs::migrations
