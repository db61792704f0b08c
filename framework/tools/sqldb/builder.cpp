/*
 * Composes SQL statements as text in builder notation and wraps each one in a Query; nothing here
 * runs a statement. Names pass through tableRef and columnRef, while values go through addParam,
 * which leaves a placeholder in the text and the value in a local Params. The data-changing
 * operations bind that Params to the query once the text is complete. Every query comes from the
 * virtual NewQuery, so the concrete builder decides where it runs.
 */
#include "framework/tools/sqldb/builder.h"

#include <algorithm>

#include "framework/tools/sqldb/placeholders.h"
#include "framework/tools/sqldb/sql_terms.h"

namespace qs::sqldb {
namespace {

// A null expression and one that builds to empty text both give no clause at all, so the caller's
// statement then applies to every row. The result carries its own leading space.
std::string whereClause(const ExprPtr& where, Params& params) {
  if (!where) return {};
  std::string cond = where->build(params);
  return cond.empty() ? std::string() : " WHERE " + cond;
}

// "INSERT INTO t (a, b) VALUES (?, ?)" with the values added to `params`.
std::string insertSQL(const std::string& table, const Params& columns, Params& params) {
  // An empty column list is not valid SQL in SQLite, so a row made only of defaults needs this
  // form.
  if (columns.empty()) return "INSERT INTO " + tableRef(table) + " DEFAULT VALUES";
  std::string names, values;
  for (const auto& [column, value] : columns) {
    // Both lists get their separator in the same step, which keeps each placeholder at the
    // position of its column.
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += columnRef(column);
    values += addParam(params, value);
  }
  return "INSERT INTO " + tableRef(table) + " (" + names + ") VALUES (" + values + ")";
}

// The caller passes the leading keywords, so plain and unique indexes share the rest of the text.
std::string indexSQL(std::string_view create, const std::string& table, const std::string& name,
                     const std::vector<std::string>& columns) {
  std::string sql(create);
  sql += ' ';
  sql += tableRef(name);
  sql += " ON ";
  sql += tableRef(table);
  sql += " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += orderTerm(columns[i]);
  }
  sql += ')';
  return sql;
}

}  // namespace

// The select refers back to this builder, which must outlive it unless KeepAlive holds an owner.
SelectQuery Builder::Select(std::vector<std::string> columns) { return SelectQuery(*this, std::move(columns)); }

Query Builder::Insert(const std::string& table, const Params& columns) {
  Params params;
  std::string sql = insertSQL(table, columns, params);
  Query q = NewQuery(std::move(sql));
  q.Bind(std::move(params));
  return q;
}

// For columns id and name with conflict column id, the text after the VALUES list is ON CONFLICT
// (id) DO UPDATE SET name=excluded.name, before quoting.
Query Builder::Upsert(const std::string& table, const Params& columns,
                      const std::vector<std::string>& conflictColumns) {
  Params params;
  std::string sql = insertSQL(table, columns, params);
  sql += " ON CONFLICT";
  if (!conflictColumns.empty()) {
    sql += " (";
    for (size_t i = 0; i < conflictColumns.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += columnRef(conflictColumns[i]);
    }
    sql += ')';
  }
  std::string updates;
  for (const auto& [column, value] : columns) {
    // The match is by exact spelling: with "id" in one list and "ID" in the other, the column is
    // not skipped and gets assigned too.
    if (std::find(conflictColumns.begin(), conflictColumns.end(), column) != conflictColumns.end()) continue;
    if (!updates.empty()) updates += ", ";
    // In SQLite, excluded names the row the insert proposed, so the values need no second binding.
    updates += columnRef(column) + "=excluded." + columnRef(column);
  }
  // When every column is a conflict column there is nothing to assign, and an empty SET would be a
  // syntax error; the existing row stays as it is.
  sql += updates.empty() ? " DO NOTHING" : " DO UPDATE SET " + updates;
  Query q = NewQuery(std::move(sql));
  q.Bind(std::move(params));
  return q;
}

Query Builder::Update(const std::string& table, const Params& columns, ExprPtr where) {
  Params params;
  std::string sql = "UPDATE " + tableRef(table) + " SET ";
  // The text is never empty here, so a flag marks the first assignment instead of the emptiness
  // test insertSQL uses.
  bool first = true;
  for (const auto& [column, value] : columns) {
    if (!first) sql += ", ";
    first = false;
    sql += columnRef(column) + "=" + addParam(params, value);
  }
  // The condition adds to the same Params that already holds the SET values, so one Bind covers
  // both.
  sql += whereClause(where, params);
  Query q = NewQuery(std::move(sql));
  q.Bind(std::move(params));
  return q;
}

Query Builder::Delete(const std::string& table, ExprPtr where) {
  Params params;
  std::string sql = "DELETE FROM " + tableRef(table);
  sql += whereClause(where, params);
  Query q = NewQuery(std::move(sql));
  q.Bind(std::move(params));
  return q;
}

// Only the names are quoted. Type and options are copied in as SQL text, so a type may carry
// constraints such as NOT NULL; an empty type leaves the bare column name, which SQLite accepts.
Query Builder::CreateTable(const std::string& table, const std::vector<ColumnDef>& columns,
                           const std::string& options) {
  std::string sql = "CREATE TABLE " + tableRef(table) + " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += columnRef(columns[i].name);
    if (!columns[i].type.empty()) sql += " " + columns[i].type;
  }
  sql += ')';
  if (!options.empty()) sql += " " + options;
  return NewQuery(std::move(sql));
}

Query Builder::RenameTable(const std::string& oldName, const std::string& newName) {
  return NewQuery("ALTER TABLE " + tableRef(oldName) + " RENAME TO " + tableRef(newName));
}

Query Builder::DropTable(const std::string& table) { return NewQuery("DROP TABLE " + tableRef(table)); }

Query Builder::TruncateTable(const std::string& table) { return NewQuery("DELETE FROM " + tableRef(table)); }

Query Builder::AddColumn(const std::string& table, const std::string& column, const std::string& type) {
  return NewQuery("ALTER TABLE " + tableRef(table) + " ADD COLUMN " + columnRef(column) + " " + type);
}

Query Builder::DropColumn(const std::string& table, const std::string& column) {
  return NewQuery("ALTER TABLE " + tableRef(table) + " DROP COLUMN " + columnRef(column));
}

Query Builder::RenameColumn(const std::string& table, const std::string& oldName, const std::string& newName) {
  return NewQuery("ALTER TABLE " + tableRef(table) + " RENAME COLUMN " + columnRef(oldName) + " TO " +
                  columnRef(newName));
}

// The order of the columns is kept and matters: an index on (a, b) helps lookups by a, but
// generally not by b alone.
Query Builder::CreateIndex(const std::string& table, const std::string& name,
                           const std::vector<std::string>& columns) {
  return NewQuery(indexSQL("CREATE INDEX", table, name, columns));
}

Query Builder::CreateUniqueIndex(const std::string& table, const std::string& name,
                                 const std::vector<std::string>& columns) {
  return NewQuery(indexSQL("CREATE UNIQUE INDEX", table, name, columns));
}

// The name goes through tableRef just as in indexSQL, so creating and dropping an index write it
// the same way.
Query Builder::DropIndex(const std::string& /*table*/, const std::string& name) {
  // Index names are unique per schema, so the table is not needed.
  return NewQuery("DROP INDEX " + tableRef(name));
}

}  // namespace qs::sqldb
