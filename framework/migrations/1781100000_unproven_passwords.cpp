// The table that remembers which verified records still have a password
// chosen before their address was proven (see core/unproven_password.h).
// Records of earlier builds carry no marker, which reads as they were
// treated then.

#include "framework/core/app.h"
#include "framework/core/unproven_password.h"
#include "framework/migrations/repair_migrations.h"

namespace qs::migrations {

namespace unproven_passwords_steps {

Status up(core::App& app) {
  QS_ASSIGN_OR_RETURN(auto db, app.NonconcurrentDB());
  QS_TRY(db->NewQuery(std::string(core::UnprovenPasswordsSchema())).Execute());
  return ok();
}

Status down(core::App& app) {
  QS_ASSIGN_OR_RETURN(auto db, app.NonconcurrentDB());
  QS_TRY(db->DropTable(std::string(core::kUnprovenPasswordsTable)).Execute());
  return ok();
}

}  // namespace unproven_passwords_steps

core::Migration unprovenPasswordsMigration() {
  return core::Migration{unproven_passwords_steps::up, unproven_passwords_steps::down,
                         "1781100000_unproven_passwords", nullptr};
}

}  // namespace qs::migrations
