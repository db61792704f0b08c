// The app's side of the settings: reloading the stored row into the live
// object, re-sealing a plain document, and the system handlers.

#include "framework/core/base_app.h"
#include "framework/core/base_app_state.h"
#include "framework/core/param.h"
#include "framework/core/sealing_keys.h"
#include "framework/core/settings.h"
#include "framework/tools/security/encrypt.h"

namespace qs::core {

namespace {

constexpr const char* kSettingsHookId = "__qsSettingsSystemHook__";

// Replaces the stored value (a plain document, or one sealed with the
// previous key) by the document sealed with `key`, unless the row changed
// meanwhile. The document itself is kept byte for byte, so readers see the
// same settings.
Status resealStoredSettings(BaseApp& app, const std::string& plain, const std::string& key) {
  std::string document = plain;
  if (const std::string previous = previousEncryptionKey(); !previous.empty()) {
    if (auto opened = security::Decrypt(plain, previous)) document = std::move(*opened);
  }
  QS_ASSIGN_OR_RETURN(std::string sealed, security::Encrypt(document, key));
  QS_ASSIGN_OR_RETURN(auto writer, app.NonconcurrentDB());
  return baseLockRetry(
      [&](int) -> Status {
        QS_TRY(writer
                   ->NewQuery("UPDATE {{_params}} SET [[value]] = {:sealed} WHERE [[id]] = {:id} AND "
                              "CAST([[value]] AS TEXT) = {:plain}")
                   .Bind(sqldb::Params{{"sealed", sealed}, {"id", kSettingsParamId}, {"plain", plain}})
                   .Execute());
        return ok();
      },
      kLockRetries);
}

Status reloadAfterSave(ModelEvent& e) {
  QS_TRY(e.Next());
  if (!e.Model || e.Model->PK() != kSettingsParamId) return ok();
  e.App->Settings()->MarkAsNotNew();
  // A save inside a transaction is reloaded once that commits; a later step
  // of the same transaction (reverting the migrations) may have dropped the
  // table by then, and the live settings already hold what was saved.
  if (!e.App->HasTable(std::string(e.Model->TableName()))) return ok();
  return e.App->ReloadSettings();
}

}  // namespace

Any::Map Param::Columns() const {
  auto value = Value.Value();
  return {
      {"id", Any(Id)},
      {"created", Any(Created.String())},
      {"updated", Any(Updated.String())},
      {"value", value ? Any(std::move(*value)) : Any()},
  };
}

Status Param::ScanRow(const sqldb::Row& row) {
  Id = row["id"].toText();
  Created = types::DateTime::parse(row["created"].toText());
  Updated = types::DateTime::parse(row["updated"].toText());
  const sqldb::Value& value = row["value"];
  Value = value.isNull() ? types::JSONRaw() : types::JSONRaw(value.toText());
  PostScan();
  return ok();
}

std::shared_ptr<core::Settings> BaseApp::Settings() const { return shared_->settings; }

Status BaseApp::ReloadSettings() {
  const std::shared_ptr<core::Settings> settings = shared_->settings;
  QS_ASSIGN_OR_RETURN(auto query, ModelQuery(Param{}));
  auto row = query.AndWhere(sqldb::HashExp({{"id", kSettingsParamId}})).Limit(1).One();
  if (!row) {
    if (!is(row.error(), sqldb::ErrNoRows)) return fail(row.error());
    // First start: store the current values; the save handler reloads them.
    settings->MarkAsNew();
    return Save(settings);
  }
  Param param;
  QS_TRY(param.ScanRow(*row));
  const std::string stored = param.Value.bytes();

  bool wasPlain = false;
  SettingsReloadEvent event;
  event.App = shared_from_this();
  QS_TRY(OnSettingsReload().Trigger(event, [&](SettingsReloadEvent& e) -> Status {
    QS_ASSIGN_OR_RETURN(wasPlain, settings->loadParam(stored, EncryptionEnv()));
    return e.Next();
  }));

  // A key is configured but the stored secrets are still in the clear
  // (written before the key was set), or sealed with the key the data is
  // moving from: seal them now rather than at the next save, which may
  // never come.
  if (wasPlain) {
    if (const std::string key = settingsEncryptionKey(EncryptionEnv()); !key.empty()) {
      if (Status st = resealStoredSettings(*this, stored, key); !st) {
        Logger().Warn("Failed to encrypt the stored settings", {{"error", st.error()}});
      }
    }
  }
  return ok();
}

void registerSettingsHooks(App& app) {
  app.OnModelAfterCreateSuccess({"_params"}).Bind(hook::Handler<ModelEvent>{reloadAfterSave, kSettingsHookId, -999});
  app.OnModelAfterUpdateSuccess({"_params"}).Bind(hook::Handler<ModelEvent>{reloadAfterSave, kSettingsHookId, -999});
  app.OnModelDelete({"_params"})
      .Bind(hook::Handler<ModelEvent>{[](ModelEvent& e) -> Status {
                                        if (e.Model && e.Model->PK() == kSettingsParamId) {
                                          return fail("the app params settings cannot be deleted");
                                        }
                                        return e.Next();
                                      },
                                      kSettingsHookId, -999});
}

}  // namespace qs::core
