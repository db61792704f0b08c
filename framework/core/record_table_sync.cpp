// Keeps a base or auth collection's record table in line with its
// definition: create, rename, column changes by field id, single/multiple
// value conversions and index rebuilds, all in one transaction.

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/base_app.h"
#include "framework/tools/dbutils/index.h"
#include "framework/tools/security/random.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/validation/validation.h"

namespace qs::core {

namespace {


// Five random characters, which make it unlikely that a temporary column name below matches a real
// column or another temporary one.
std::string tempSuffix() { return security::PseudorandomString(5); }

// Runs one statement on the database of the app it is given, so code inside a transaction must
// pass tx, not the outer app, for the statement to belong to it.
Status exec(App& app, const std::string& sql, sqldb::Params params = {}) {
  QS_ASSIGN_OR_RETURN(auto db, app.DB());
  auto q = db->NewQuery(sql);
  if (!params.empty()) q.Bind(std::move(params));
  QS_TRY(q.Execute());
  return ok();
}

// Drops by the names parsed from the collection's own definitions, so an index made outside them
// stays. IF EXISTS lets one that is already gone pass, while a definition without a name stops the
// drop with an error.
Status dropCollectionIndexes(App& app, const Collection& c) {
  if (c.IsView()) return ok();
  return app.RunInTransaction([&](App& tx) -> Status {
    for (const auto& text : c.Indexes) {
      const auto index = dbutils::ParseIndex(text);
      if (index.IndexName.empty()) return fail("failed to dop index - missing index name: " + text);
      QS_TRY(exec(tx, "DROP INDEX IF EXISTS [[" + index.IndexName + "]]"));
    }
    return ok();
  });
}

// Tries each definition and gathers the errors by position, so one call reports them all: a bad
// second index comes back under "indexes", then "1". An error fails the transaction, which undoes
// the indexes already created.
Status createCollectionIndexes(App& app, const Collection& c) {
  if (c.IsView()) return ok();
  return app.RunInTransaction([&](App& tx) -> Status {
    validation::Errors errs;
    for (size_t i = 0; i < c.Indexes.size(); ++i) {
      auto index = dbutils::ParseIndex(c.Indexes[i]);
      // The stored text may still name the table from before a rename; the index must go on the
      // collection's present one.
      index.TableName = c.Name;
      if (index.IndexName.empty() || index.Columns.empty()) {
        errs.set(std::to_string(i),
                 validation::newError("validation_invalid_index_expression", "Invalid CREATE INDEX expression."));
        continue;
      }
      if (auto st = exec(tx, index.Build()); !st) {
        errs.set(std::to_string(i),
                 validation::newError("validation_invalid_index_expression",
                                      "Failed to create index " + index.IndexName + " - " + st.error().message() + "."));
      }
    }
    if (errs.empty()) return ok();
    validation::Errors wrapped;
    wrapped.set("indexes", *errs.toError());
    return fail(*wrapped.toError());
  });
}

// The views of the database with their stored SQL.
Result<std::vector<std::pair<std::string, std::string>>> listViews(App& app) {
  QS_ASSIGN_OR_RETURN(auto db, app.DB());
  auto q = db->Select({"name", "sql"});
  q.From("sqlite_master").AndWhere(sqldb::NewExp("sql is not null")).AndWhere(sqldb::HashExp({{"type", "view"}}));
  QS_ASSIGN_OR_RETURN(auto rows, q.All());
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.emplace_back(row["name"].toText(), row["sql"].toText());
  return out;
}

// Rewrites the stored values of fields that went from one value to many or back. It finds columns
// by their new names, so it has to run after the renames. A field with no old counterpart counts
// as single, so a newly added multiple field passes through here too and its empty values become
// '[]'.
Status normalizeSingleVsMultipleFieldChanges(App& app, const Collection& newC, const Collection* oldC) {
  if (newC.IsView() || !oldC) return ok();
  return app.RunInTransaction([&](App& tx) -> Status {
    for (const auto& f : newC.Fields) {
      const FieldPtr old = oldC->Fields.GetById(f->GetId());
      const bool wasMultiple = old && isMultipleField(*old);
      const bool isMultiple = isMultipleField(*f);
      if (wasMultiple == isMultiple) continue;

      // No view may refer to the column while it is replaced.
      QS_ASSIGN_OR_RETURN(auto views, listViews(tx));
      // The SQL read just before is what brings the views back at the end of the round. The list
      // is read again for each converted field.
      for (const auto& [name, sql] : views) QS_TRY(tx.DeleteView(name));

      const std::string name = f->GetName();
      const std::string temp = "_" + name + tempSuffix();
      QS_ASSIGN_OR_RETURN(auto db, tx.DB());
      QS_TRY(db->RenameColumn(newC.Name, name, temp).Execute());
      QS_TRY(db->AddColumn(newC.Name, name, f->ColumnType(tx)).Execute());

      const std::string t = "[[" + temp + "]]";
      std::string sql = "UPDATE {{" + newC.Name + "}} set [[" + name + "]] = (CASE ";
      if (isMultiple) {
        // To many: NULL or '' becomes '[]', a JSON array stays as it is, and other values are
        // wrapped, so abc becomes ["abc"]. json_valid comes first because json_type raises an
        // error on malformed JSON.
        sql += "WHEN COALESCE(" + t + ", '') = '' THEN '[]' ";
        sql += "ELSE (CASE WHEN json_valid(" + t + ") AND json_type(" + t + ") == 'array' THEN " + t +
               " ELSE json_array(" + t + ") END) END)";
      } else {
        // To one: NULL or '[]' becomes '', and an array gives its last element, so ["a","b"]
        // becomes b and the earlier values are lost. A value that is not an array is kept.
        sql += "WHEN COALESCE(" + t + ", '[]') = '[]' THEN '' ";
        sql += "ELSE (CASE WHEN json_valid(" + t + ") AND json_type(" + t + ") == 'array' THEN COALESCE(json_extract(" +
               t + ", '$[#-1]'), '') ELSE " + t + " END) END)";
      }
      QS_TRY(exec(tx, sql));
      QS_TRY(db->DropColumn(newC.Name, temp).Execute());

      for (const auto& [viewName, viewSQL] : views) QS_TRY(exec(tx, viewSQL));
    }
    return ok();
  });
}

// The type a column definition declares: its first word ("TEXT DEFAULT ''
// NOT NULL" gives "TEXT"), as the table's info reports it.
std::string_view declaredType(std::string_view definition) {
  const size_t end = definition.find(' ');
  return end == std::string_view::npos ? definition : definition.substr(0, end);
}

// The existing table of a new collection that adopts it (see
// Collection::AdoptExistingTable): checked column by column against the
// fields, completed with the columns it lacks, and given the collection's
// indexes in place of its own.
Status adoptRecordTable(App& tx, const Collection& c) {
  QS_ASSIGN_OR_RETURN(auto columns, tx.TableInfo(c.Name));
  std::vector<std::string> present;
  for (const auto& column : columns) {
    const FieldPtr f = c.Fields.GetByName(column.Name);
    if (!f) {
      return fail("the existing table " + c.Name + " has the column " + column.Name +
                  ", which is no field of the collection");
    }
    const std::string definition = f->ColumnType(tx);
    // Just the type word is compared, ignoring case: a field defined as TEXT DEFAULT '' NOT NULL
    // accepts a column reported as text.
    if (!textfmt::equalFold(declaredType(definition), column.Type)) {
      return fail("the column " + column.Name + " of the existing table " + c.Name + " is " + column.Type +
                  ", not " + std::string(declaredType(definition)));
    }
    present.push_back(column.Name);
  }
  QS_ASSIGN_OR_RETURN(auto db, tx.DB());
  QS_ASSIGN_OR_RETURN(auto indexes, tx.TableIndexes(c.Name));
  for (const auto& [name, sql] : indexes) QS_TRY(exec(tx, "DROP INDEX IF EXISTS [[" + name + "]]"));
  for (const auto& f : c.Fields) {
    if (std::find(present.begin(), present.end(), f->GetName()) != present.end()) continue;
    QS_TRY(db->AddColumn(c.Name, f->GetName(), f->ColumnType(tx)).Execute());
  }
  return createCollectionIndexes(tx, c);
}

}  // namespace

// A null oldC means a new collection. An existing table is changed in a fixed order: drop indexes,
// rename the table, drop columns, add and rename columns, convert values, rebuild indexes. Later
// steps rely on the names the earlier ones left behind.
Status BaseApp::SyncRecordTableSchema(const Collection& newC, const Collection* oldC) {
  if (newC.IsView()) return ok();

  Status sync = RunInTransaction([&](App& tx) -> Status {
    QS_ASSIGN_OR_RETURN(auto db, tx.DB());

    if (!oldC && newC.adoptsExistingTable() && tx.HasTable(newC.Name)) return adoptRecordTable(tx, newC);
    if (!oldC || !HasTable(oldC->Name)) {
      // Columns in byte order of their names.
      std::vector<std::pair<std::string, std::string>> cols;
      for (const auto& f : newC.Fields) cols.emplace_back(f->GetName(), f->ColumnType(tx));
      std::sort(cols.begin(), cols.end());
      std::string defs;
      for (const auto& [name, type] : cols) {
        if (!defs.empty()) defs += ", ";
        defs += db->QuoteColumnName(name) + " " + type;
      }
      QS_TRY(exec(tx, "CREATE TABLE " + db->QuoteTableName(newC.Name) + " (" + defs + ")"));
      return createCollectionIndexes(tx, newC);
    }

    // SQLite ignores case in table names, so going from posts to Posts needs no ALTER TABLE.
    const bool renameTable = !textfmt::equalFold(oldC->Name, newC.Name);
    bool rebuildIndexes = renameTable || oldC->Indexes != newC.Indexes;
    if (!rebuildIndexes) {
      auto oldJSON = oldC->Fields.MarshalJSON();
      auto newJSON = newC.Fields.MarshalJSON();
      // A failure to serialize counts as a difference, so in doubt the indexes are rebuilt.
      rebuildIndexes = !oldJSON || !newJSON || *oldJSON != *newJSON;
    }

    // SQLite refuses to drop a column that an index uses, so the indexes go before the columns do.
    if (rebuildIndexes) QS_TRY(dropCollectionIndexes(tx, *oldC));
    if (renameTable) {
      QS_TRY(exec(tx, "ALTER TABLE {{" + oldC->Name + "}} RENAME TO {{" + newC.Name + "}}"));
    }

    for (const auto& old : oldC->Fields) {
      // Fields are matched by id, not name: a renamed field keeps its column and data, while one
      // whose id is gone loses both.
      if (newC.Fields.GetById(old->GetId())) continue;
      if (auto st = db->DropColumn(newC.Name, old->GetName()).Execute(); !st) {
        return fail(Error::wrapWithText("failed to drop column " + old->GetName() + " - " + st.error().message(),
                                        st.error()));
      }
    }

    // Added and renamed columns go through unique temporary names, so that
    // fields may swap names.
    std::vector<std::pair<std::string, std::string>> renames;  // temporary -> final
    for (const auto& f : newC.Fields) {
      const FieldPtr old = oldC->Fields.GetById(f->GetId());
      if (!old) {
        const std::string temp = f->GetName() + tempSuffix();
        if (auto st = db->AddColumn(newC.Name, temp, f->ColumnType(tx)).Execute(); !st) {
          return fail(Error::wrapWithText("failed to add column " + f->GetName() + " - " + st.error().message(),
                                          st.error()));
        }
        renames.emplace_back(temp, f->GetName());
      } else if (old->GetName() != f->GetName()) {
        const std::string temp = f->GetName() + tempSuffix();
        if (auto st = db->RenameColumn(newC.Name, old->GetName(), temp).Execute(); !st) {
          return fail(Error::wrapWithText("failed to rename column " + old->GetName() + " - " + st.error().message(),
                                          st.error()));
        }
        renames.emplace_back(temp, f->GetName());
      }
    }
    // By now each moving column has left its old name. To swap a and b, a becomes a plus a suffix,
    // b becomes b plus another, and only then do they take the names b and a.
    for (const auto& [temp, name] : renames) QS_TRY(db->RenameColumn(newC.Name, temp, name).Execute());

    QS_TRY(normalizeSingleVsMultipleFieldChanges(tx, newC, oldC));
    if (rebuildIndexes) return createCollectionIndexes(tx, newC);
    return ok();
  });
  if (!sync) return sync;

  std::optional<Error> optimizeErr;
  // Runs once the transaction above has succeeded; a failure here is logged and the sync still
  // reports success.
  if (auto writer = NonconcurrentDB(); !writer) {
    optimizeErr = writer.error();
  } else if (auto r = (*writer)->NewQuery("PRAGMA optimize").Execute(); !r) {
    optimizeErr = r.error();
  }
  if (optimizeErr) {
    Logger().Warn("Failed to run PRAGMA optimize after record table sync", {{"error", *optimizeErr}});
  }
  return ok();
}

}  // namespace qs::core
