// Every index the database holds for a base or auth collection's table
// becomes a declared index of that collection, in normalised form.

#include "framework/core/app.h"
#include "framework/migrations/repair_migrations.h"
#include "framework/tools/dbutils/index.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::migrations {

namespace normalize_indexes_steps {

// Serves the error message when an index can't be built. Empty parts keep their blank: a unique
// index idx on table t over column a gives "{ idx t  [{a  }] true false}".
std::string describeIndex(const dbutils::Index& i) {
  std::string cols;
  for (const auto& c : i.Columns) {
    if (!cols.empty()) cols += " ";
    cols += "{" + c.Name + " " + c.Collate + " " + c.Sort + "}";
  }
  return "{" + i.SchemaName + " " + i.IndexName + " " + i.TableName + " " + i.Where + " [" + cols + "] " +
         (i.Unique ? "true" : "false") + " " + (i.Optional ? "true" : "false") + "}";
}

Status up(core::App& app) {
  QS_ASSIGN_OR_RETURN(auto all, app.FindAllCollections());
  for (const auto& c : all) {
    if (c->System || c->IsView()) continue;

    QS_ASSIGN_OR_RETURN(auto db, app.DB());
    auto q = db->Select({"name", "sql"});
    // SQLite keeps no SQL text for the indexes it creates itself for UNIQUE and PRIMARY KEY
    // constraints, so there would be nothing to parse for them.
    q.From("sqlite_master")
        .AndWhere(sqldb::HashExp({{"type", "index"}, {"tbl_name", c->Name}}))
        .AndWhere(sqldb::NewExp("sql IS NOT NULL AND name NOT LIKE 'sqlite_autoindex_%'"));
    QS_ASSIGN_OR_RETURN(auto rows, q.All());
    // A collection that declares indexes while the database holds none still goes on to the save
    // below.
    if (rows.empty() && c->Indexes.empty()) continue;

    std::vector<dbutils::Index> declared;
    for (const auto& text : c->Indexes) declared.push_back(dbutils::ParseIndex(text));

    for (const auto& row : rows) {
      auto index = dbutils::ParseIndex(row["sql"].toText());
      // Schema and table are set to one form, so the built text doesn't depend on how the stored
      // statement spelled them.
      index.SchemaName.clear();
      index.TableName = c->Name;
      const bool isDeclared = std::any_of(declared.begin(), declared.end(), [&](const dbutils::Index& d) {
        return !d.IndexName.empty() && textfmt::equalFold(d.IndexName, index.IndexName);
      });
      if (isDeclared) continue;

      const std::string built = index.Build();
      // The text is built before the drop, so an index that can't be rebuilt is still in place
      // when the step fails.
      if (built.empty()) return fail("failed to build sqlite_master index: " + describeIndex(index));
      if (auto st = db->NewQuery("DROP INDEX IF EXISTS [[" + index.IndexName + "]]").Execute(); !st) {
        return fail(Error::wrap("failed to drop index " + index.IndexName, st.error()));
      }

      // The auth collections' own unique indexes are declared by the
      // collection itself.
      if (c->IsAuth() && index.Unique && index.Columns.size() == 1 &&
          (textfmt::equalFold(index.Columns.front().Name, "tokenKey") ||
           textfmt::equalFold(index.Columns.front().Name, "email"))) {
        continue;
      }
      // Each declared index is copied and given this one's name, schema and table, so only the
      // definitions are compared. With idx_a declared on (title) and idx_b found on (title), the
      // texts match: idx_b is dropped and not declared again.
      const bool duplicate = std::any_of(declared.begin(), declared.end(), [&](dbutils::Index d) {
        d.IndexName = index.IndexName;
        d.SchemaName = index.SchemaName;
        d.TableName = index.TableName;
        return d.Build() == built;
      });
      if (!duplicate) c->Indexes.push_back(built);
    }
    // The save follows the whole loop, so every drop for this collection has run by then.
    QS_TRY(app.Save(c));
  }
  return ok();
}

}  // namespace normalize_indexes_steps

core::Migration normalizeIndexesMigration() {
  return core::Migration{normalize_indexes_steps::up, nullptr, "1778828400_normalize_indexes", nullptr};
}

}  // namespace qs::migrations
