// The collection type index, and no delete rule on the MFA and OTP records
// (only superusers may delete them).

#include "framework/core/app.h"
#include "framework/migrations/repair_migrations.h"

namespace qs::migrations {

namespace delete_rules_steps {

Status up(core::App& app) {
  QS_ASSIGN_OR_RETURN(auto db, app.DB());
  QS_TRY(db->NewQuery("CREATE INDEX IF NOT EXISTS idx__collections_type on {{_collections}} ([[type]]);").Execute());
  for (const char* name : {"_mfas", "_otps"}) {
    QS_ASSIGN_OR_RETURN(auto c, app.FindCollectionByNameOrId(name));
    if (!c->DeleteRule) continue;
    c->DeleteRule.reset();
    QS_TRY(app.SaveNoValidate(c));
  }
  return ok();
}

}  // namespace delete_rules_steps

core::Migration deleteRulesMigration() { return core::Migration{delete_rules_steps::up, nullptr, "1717233557_v0.23_migrate2", nullptr}; }

}  // namespace qs::migrations
