// Automatic migration files: each collection change of the admin API leaves
// a file describing it, recorded as applied in the same transaction, so a
// later build that registers the file does not apply the change twice.

#include <filesystem>

#include "framework/core/app.h"
#include "framework/core/migrations_runner.h"
#include "framework/core/request_event.h"
#include "framework/core/request_events.h"
#include "framework/plugins/migratecmd/migratecmd.h"
#include "framework/plugins/migratecmd/migration_file.h"
#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::plugins::migratecmd {

namespace automigrate_detail {

// A name that ends in "test" (any case) gets "_" appended, so that the
// file name never ends in "test".
std::string normalizeCollectionName(const std::string& name) {
  const std::string lower = textfmt::toLowerAscii(name);
  if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, "test") == 0) return name + "_";
  return name;
}

}  // namespace automigrate_detail

void Plugin::bindAutomigrate(const std::shared_ptr<Plugin>& self) {
  auto handler = [self](core::CollectionRequestEvent& e) { return self->automigrateOnCollectionChange(e); };
  app_->OnCollectionCreateRequest().BindFunc(handler);
  app_->OnCollectionUpdateRequest().BindFunc(handler);
  app_->OnCollectionDeleteRequest().BindFunc(handler);
}

Status Plugin::automigrateOnCollectionChange(core::CollectionRequestEvent& e) {
  if (!e.Collection) return e.Next();
  core::App& requestApp = e.Req && e.Req->App ? *e.Req->App : *app_;

  core::CollectionPtr oldState;
  if (!e.Collection->IsNew()) {
    QS_ASSIGN_OR_RETURN(oldState, requestApp.FindCollectionByNameOrId(e.Collection->Id));
  }

  QS_TRY(e.Next());

  core::CollectionPtr newState;
  if (auto found = app_->FindCollectionByNameOrId(e.Collection->Id); found) {
    newState = *found;
  } else if (!qs::is(found.error(), sqldb::ErrNoRows)) {
    return fail(found.error());
  }

  // The providers hold client ids and never reach a file.
  for (auto* state : {newState.get(), oldState.get()}) {
    if (state && state->IsAuth()) state->OAuth2.Providers.clear();
  }

  auto tmpl = diffTemplate(newState.get(), oldState.get());
  if (!tmpl) {
    if (qs::is(tmpl.error(), ErrEmptyTemplate)) return ok();
    return fail(Error::wrap("failed to resolve template", tmpl.error()));
  }

  std::string namePart;
  if (!oldState) {
    namePart = "created_" + automigrate_detail::normalizeCollectionName(newState->Name);
  } else if (!newState) {
    namePart = "deleted_" + automigrate_detail::normalizeCollectionName(oldState->Name);
  } else {
    namePart = "updated_" + automigrate_detail::normalizeCollectionName(oldState->Name);
  }
  const std::string name = fileName(namePart);
  const std::string path = osutils::JoinPath(config_.Dir, name);
  const std::string content = std::move(*tmpl);

  return app_->RunInTransaction([&](core::App& txApp) -> Status {
    QS_ASSIGN_OR_RETURN(auto db, txApp.DB());
    QS_TRY(db->Insert("_migrations", {{"file", name}, {"applied", core::migrationTimestampNow()}}).Execute());

    std::error_code ec;
    std::filesystem::create_directories(config_.Dir, ec);
    if (ec) {
      return fail(Error::wrap("failed to create migration dir",
                              Error("mkdir " + config_.Dir + ": " + ec.message())));
    }

    if (auto st = writeMigrationFile(path, content); !st) {
      return fail(Error::wrap("failed to save automigrate file", st.error()));
    }
    return ok();
  });
}

}  // namespace qs::plugins::migratecmd
