// The `sentTo` field of one-time passwords.

#include "framework/core/app.h"
#include "framework/core/field_text.h"
#include "framework/migrations/repair_migrations.h"

namespace qs::migrations {

namespace otp_sent_to_steps {

// A missing _otps collection ends the step with the lookup's error.
Status up(core::App& app) {
  QS_ASSIGN_OR_RETURN(auto c, app.FindCollectionByNameOrId("_otps"));
  // A field of that name, whatever its type, ends the step before anything is saved, so a repeated
  // run adds no second one.
  if (c->Fields.GetByName("sentTo")) return ok();
  auto f = std::make_shared<core::TextField>();
  f->Name = "sentTo";
  f->System = true;
  f->Hidden = true;
  c->Fields.Add(f);
  return app.Save(c);
}

}  // namespace otp_sent_to_steps

core::Migration otpSentToMigration() { return core::Migration{otp_sent_to_steps::up, nullptr, "1717233559_v0.23_migrate4", nullptr}; }

}  // namespace qs::migrations
