// The system collections of a new installation.

#include "framework/core/app.h"
#include "framework/core/field_autodate.h"
#include "framework/core/field_email.h"
#include "framework/core/field_file.h"
#include "framework/core/field_password.h"
#include "framework/core/field_text.h"
#include "framework/migrations/initial_schema.h"

namespace qs::migrations {

namespace {

// Who may see an auth-record row: the record it belongs to.
constexpr const char* kOwnerRule =
    "@request.auth.id != '' && recordRef = @request.auth.id && collectionRef = @request.auth.collectionId";

// By default the field is required and visible; only sentTo in _otps departs from that.
std::shared_ptr<core::TextField> systemText(std::string name, bool required = true, bool hidden = false) {
  auto f = std::make_shared<core::TextField>();
  f->Name = std::move(name);
  f->System = true;
  f->Required = required;
  f->Hidden = hidden;
  return f;
}

// OnCreate is set in both uses; onUpdate alone separates "updated" from "created".
std::shared_ptr<core::AutodateField> autodate(std::string name, bool onUpdate, bool system = true) {
  auto f = std::make_shared<core::AutodateField>();
  f->Name = std::move(name);
  f->System = system;
  f->OnCreate = true;
  f->OnUpdate = onUpdate;
  return f;
}

// Called after the other fields are added, so the two timestamps come last. The users collection
// passes false and gets them as ordinary, non-system fields.
void addTimestamps(core::Collection& c, bool system = true) {
  c.Fields.Add(autodate("created", false, system));
  c.Fields.Add(autodate("updated", true, system));
}

Status save(core::App& app, const core::CollectionPtr& c) { return app.Save(c); }

// Sets only the list and view rules, so the owner can read the rows; the other rules stay as
// NewBaseCollection leaves them. The index is not unique, so one record can have several rows.
Status createMFAs(core::App& app) {
  auto c = core::NewBaseCollection("_mfas");
  c->System = true;
  c->ListRule = kOwnerRule;
  c->ViewRule = kOwnerRule;
  c->Fields.Add(systemText("collectionRef"), systemText("recordRef"), systemText("method"));
  addTimestamps(*c);
  c->AddIndex("idx_mfas_collectionRef_recordRef", false, "collectionRef,recordRef", "");
  return save(app, c);
}

Status createOTPs(core::App& app) {
  auto c = core::NewBaseCollection("_otps");
  c->System = true;
  c->ListRule = kOwnerRule;
  c->ViewRule = kOwnerRule;
  c->Fields.Add(systemText("collectionRef"), systemText("recordRef"));
  auto password = std::make_shared<core::PasswordField>();
  password->Name = "password";
  password->System = true;
  password->Hidden = true;
  password->Required = true;
  password->Cost = 8;  // short-lived one-time codes
  c->Fields.Add(password);
  // Optional and hidden: a row can be saved without it, unlike the two references above.
  c->Fields.Add(systemText("sentTo", false, true));
  addTimestamps(*c);
  c->AddIndex("idx_otps_collectionRef_recordRef", false, "collectionRef, recordRef", "");
  return save(app, c);
}

// Unlike _mfas and _otps, the owner may also delete rows here, which removes the link to the
// provider.
Status createExternalAuths(core::App& app) {
  auto c = core::NewBaseCollection("_externalAuths");
  c->System = true;
  c->ListRule = kOwnerRule;
  c->ViewRule = kOwnerRule;
  c->DeleteRule = kOwnerRule;
  c->Fields.Add(systemText("collectionRef"), systemText("recordRef"), systemText("provider"),
                systemText("providerId"));
  addTimestamps(*c);
  // The two unique indexes guard different directions. This one allows a record one account per
  // provider: record r1 can't hold both ids 1 and 2 of provider p. The next one keeps r1 and r2 of
  // the same collection from both holding id 1 of p.
  c->AddIndex("idx_externalAuths_record_provider", true, "collectionRef, recordRef, provider", "");
  c->AddIndex("idx_externalAuths_collection_provider", true, "collectionRef, provider, providerId", "");
  return save(app, c);
}

Status createAuthOrigins(core::App& app) {
  auto c = core::NewBaseCollection("_authOrigins");
  c->System = true;
  c->ListRule = kOwnerRule;
  c->ViewRule = kOwnerRule;
  c->DeleteRule = kOwnerRule;
  c->Fields.Add(systemText("collectionRef"), systemText("recordRef"), systemText("fingerprint"));
  addTimestamps(*c);
  // The three columns are unique together: a record stores a fingerprint once, while another
  // record may store the same one.
  c->AddIndex("idx_authOrigins_unique_pairs", true, "collectionRef, recordRef, fingerprint", "");
  return save(app, c);
}

Status createSuperusers(core::App& app) {
  auto c = core::NewAuthCollection("_superusers");
  c->System = true;
  auto email = std::make_shared<core::EmailField>();
  email->Name = "email";
  email->System = true;
  email->Required = true;
  c->Fields.Add(email);
  addTimestamps(*c);
  c->AuthToken.Duration = 86400;
  return save(app, c);
}

// The only collection here that isn't marked as a system one.
Status createUsers(core::App& app) {
  auto c = core::NewAuthCollection("users", "_qs_users_auth_");
  // A row is the account itself, so its id is compared directly, where kOwnerRule has to go
  // through recordRef and collectionRef.
  const std::string ownRecord = "id = @request.auth.id";
  c->ListRule = ownRecord;
  c->ViewRule = ownRecord;
  c->CreateRule = "";
  c->UpdateRule = ownRecord;
  c->DeleteRule = ownRecord;
  auto name = std::make_shared<core::TextField>();
  name->Name = "name";
  name->Max = 255;
  c->Fields.Add(name);
  auto avatar = std::make_shared<core::FileField>();
  avatar->Name = "avatar";
  avatar->MaxSelect = 1;
  avatar->MimeTypes = {"image/jpeg", "image/png", "image/svg+xml", "image/gif", "image/webp"};
  c->Fields.Add(avatar);
  addTimestamps(*c, false);
  // These two names refer to the fields added above; renaming a field means changing its mapping
  // as well.
  c->OAuth2.MappedFields.Name = "name";
  c->OAuth2.MappedFields.AvatarURL = "avatar";
  return save(app, c);
}

}  // namespace

// The builders above are local to their translation unit; these wrappers make each collection
// available on its own, without the other five.
Status createMFAsCollection(core::App& app) { return createMFAs(app); }
Status createOTPsCollection(core::App& app) { return createOTPs(app); }
Status createExternalAuthsCollection(core::App& app) { return createExternalAuths(app); }
Status createAuthOriginsCollection(core::App& app) { return createAuthOrigins(app); }
Status createSuperusersCollection(core::App& app) { return createSuperusers(app); }

Status createSystemCollections(core::App& app) {
  // The name serves only the error text; the function pointer does the work.
  struct Step {
    const char* name;
    Status (*create)(core::App&);
  };
  constexpr Step steps[] = {
      {"_mfas", createMFAs},         {"_otps", createOTPs},
      {"_externalAuths", createExternalAuths}, {"_authOrigins", createAuthOrigins},
      {"_superusers", createSuperusers},       {"users", createUsers},
  };
  for (const auto& step : steps) {
    // Stops at the first failure. If _otps can't be saved, the error reads "_otps error" around
    // the cause, and _mfas has already been saved, so undoing it is up to the caller's
    // transaction.
    if (auto st = step.create(app); !st) return fail(Error::wrap(std::string(step.name) + " error", st.error()));
  }
  return ok();
}

// Drops just the tables and leaves the rows in _collections alone. The first table that can't be
// dropped ends the loop with its error, and the later ones stay.
Status dropSystemCollectionTables(core::App& app) {
  QS_ASSIGN_OR_RETURN(auto db, app.DB());
  for (const char* table : {"users", "_superusers", "_mfas", "_otps", "_externalAuths", "_authOrigins"}) {
    QS_TRY(db->DropTable(table).Execute());
  }
  return ok();
}

}  // namespace qs::migrations
