// The auth-alert mail body of auth collections that still carry the former
// default is replaced by the current default (and back on revert).

#include "framework/core/app.h"
#include "framework/migrations/repair_migrations.h"

namespace qs::migrations {

namespace alert_templates_steps {

// Stored bodies are compared with this text byte for byte, so changing even a blank or a line
// break here would stop the collections that carry it from being recognised.
constexpr const char* kFormerAlertBody =
    "<p>Hello,</p>\n"
    "<p>We noticed a login to your {APP_NAME} account from a new location.</p>\n"
    "<p>If this was you, you may disregard this email.</p>\n"
    "<p><strong>If this wasn't you, you should immediately change your {APP_NAME} account password to revoke access "
    "from all other locations.</strong></p>\n"
    "<p>\n"
    "  Thanks,<br/>\n"
    "  {APP_NAME} team\n"
    "</p>";

// The body is read from a new auth collection that is never saved, so both directions follow
// whatever default the code holds when they run.
std::string currentAlertBody() { return core::NewAuthCollection("tmp")->AuthAlert.EmailTemplate.Body; }

Status replaceBodies(core::App& app, const std::string& from, const std::string& to) {
  QS_ASSIGN_OR_RETURN(auto all, app.FindAllCollections({std::string(core::kCollectionTypeAuth)}));
  for (const auto& c : all) {
    // Only an exact match is replaced; a body the owner has edited in any way stays as it is.
    if (c->AuthAlert.EmailTemplate.Body != from) continue;
    c->AuthAlert.EmailTemplate.Body = to;
    QS_TRY(app.Save(c));
  }
  return ok();
}

Status up(core::App& app) { return replaceBodies(app, kFormerAlertBody, currentAlertBody()); }
// The revert goes by text alone, so a collection created later with the current default gets the
// former body too.
Status down(core::App& app) { return replaceBodies(app, currentAlertBody(), kFormerAlertBody); }

}  // namespace alert_templates_steps

std::string_view formerDefaultAuthAlertBody() { return alert_templates_steps::kFormerAlertBody; }

core::Migration authAlertTemplatesMigration() {
  return core::Migration{alert_templates_steps::up, alert_templates_steps::down, "1763020353_update_default_auth_alert_templates", nullptr};
}

}  // namespace qs::migrations
