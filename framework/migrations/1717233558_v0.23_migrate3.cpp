// Checksum ids for the system collections of authentication and their
// system fields, with every reference moved along.

#include "framework/core/app.h"
#include "framework/core/crc32.h"
#include "framework/migrations/repair_migrations.h"
#include "framework/tools/sqldb/expression.h"

namespace qs::migrations {

// The id rests on type and name alone, so a collection gets the same id in every database. The two
// are joined without a separator: type "base" and name "_otps" hash the text "base_otps".
std::string collectionIdChecksum(std::string_view type, std::string_view name) {
  std::string text(type);
  text += name;
  return "qsc_" + core::crc32Checksum(text);
}

// The type stays readable in front and only the name is hashed, so fields of one name but
// different types still get different ids.
std::string fieldIdChecksum(std::string_view type, std::string_view name) {
  return std::string(type) + core::crc32Checksum(name);
}

namespace checksum_ids_steps {

// The records of an auth-record collection that belong to `collectionId`.
Result<std::vector<core::RecordPtr>> recordsOf(core::App& app, std::string_view systemCollection,
                                              const std::string& collectionId) {
  // A failed lookup counts as having no records, so the migration goes on where one of these
  // collections can't be found.
  auto c = app.FindCachedCollectionByNameOrId(systemCollection);
  if (!c) return std::vector<core::RecordPtr>{};
  return app.FindAllRecords(*c, {sqldb::HashExp({{"collectionRef", collectionId}})});
}

Status up(core::App& app) {
  QS_ASSIGN_OR_RETURN(auto q, app.CollectionQuery());
  q.AndWhere(sqldb::In("name", {"_mfas", "_otps", "_externalAuths", "_authOrigins", "_superusers"}));
  QS_ASSIGN_OR_RETURN(auto rows, q.All());

  for (const auto& row : rows) {
    auto c = std::make_shared<core::Collection>();
    QS_TRY(c->ScanRow(row));
    const std::string oldId = c->Id;

    // References and records are gathered while the old id is still stored; once the row is
    // updated, a search by that id could miss them.
    QS_ASSIGN_OR_RETURN(auto refs, app.FindCollectionReferences(*c, {oldId}));
    QS_ASSIGN_OR_RETURN(auto origins, recordsOf(app, "_authOrigins", oldId));
    QS_ASSIGN_OR_RETURN(auto mfas, recordsOf(app, "_mfas", oldId));
    QS_ASSIGN_OR_RETURN(auto otps, recordsOf(app, "_otps", oldId));

    bool changed = false;
    const std::string newId = collectionIdChecksum(c->Type, c->Name);
    if (newId != oldId) {
      c->Id = newId;
      changed = true;
    }
    for (const auto& f : c->Fields) {
      if (!f->GetSystem()) continue;
      const std::string fid = fieldIdChecksum(f->Type(), f->GetName());
      if (fid != f->GetId()) {
        f->SetId(fid);
        changed = true;
      }
    }
    // Ids that already match leave nothing to move, so a second run writes nothing for such a
    // collection.
    if (!changed) continue;

    QS_ASSIGN_OR_RETURN(auto columns, c->DBExport(app));
    sqldb::Params params;
    for (const auto& [k, v] : columns) params.emplace(k, sqldb::fromAny(v));
    QS_ASSIGN_OR_RETURN(auto db, app.DB());
    // The row is addressed by the old id because c->Id already holds the new one, which no stored
    // row carries yet.
    QS_TRY(db->Update(std::string(core::kCollectionsTableName), params, sqldb::HashExp({{"id", oldId}})).Execute());
    // recordsOf reads from the cache in the next pass, so the cache must not keep the old id.
    QS_TRY(app.ReloadCachedCollections());

    for (const auto& [ref, fields] : refs) {
      QS_ASSIGN_OR_RETURN(auto editable, app.FindCollectionByNameOrId(ref->Id));
      for (const auto& f : fields) {
        // The field is looked up again by id because f belongs to the copy loaded before the
        // update, while the change must land in the copy being saved.
        if (auto target = editable->Fields.GetById(f->GetId())) {
          // The whole settings map is taken and loaded back with one key replaced, so the field's
          // other options survive.
          auto settings = target->SettingsMap();
          settings.insert_or_assign("collectionId", Any(newId));
          QS_TRY(target->LoadSettings(settings));
        }
      }
      QS_TRY(app.SaveNoValidate(editable));
    }
    for (const auto* list : {&mfas, &otps, &origins}) {
      for (const auto& r : *list) {
        r->Set("collectionRef", Any(newId));
        QS_TRY(app.SaveNoValidate(r));
      }
    }
  }
  return ok();
}

}  // namespace checksum_ids_steps

core::Migration checksumIdsMigration() { return core::Migration{checksum_ids_steps::up, nullptr, "1717233558_v0.23_migrate3", nullptr}; }

}  // namespace qs::migrations
