// The fields of a view collection, derived from the columns of its query,
// and the operations that keep views in step with their sources.

#include <algorithm>
#include <optional>
#include <set>

#include <re2/re2.h>

#include "framework/core/base_app.h"
#include "framework/core/collection_hooks.h"
#include "framework/core/field_bool.h"
#include "framework/core/field_json.h"
#include "framework/core/field_number.h"
#include "framework/core/field_relation.h"
#include "framework/core/field_text.h"
#include "framework/core/view_query.h"
#include "framework/tools/security/random.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {

namespace {

// A view's id field is built here whatever the source's own id field looks like, so no length
// limits carry over from it. It gets no field id either.
FieldPtr viewIdField() {
  auto f = std::make_shared<TextField>();
  f->Name = "id";
  f->System = true;
  f->Required = true;
  f->PrimaryKey = true;
  f->Pattern = std::string(kDefaultIdPattern);
  return f;
}

FieldPtr numberField(const std::string& name, bool onlyInt) {
  auto f = std::make_shared<NumberField>();
  f->Name = name;
  f->OnlyInt = onlyInt;
  return f;
}

// The fallback for a column whose type cannot be derived, such as an untyped expression, a
// subquery's column or a table column the collection does not declare.
FieldPtr jsonField(const std::string& name) {
  auto f = std::make_shared<JSONField>();
  f->Name = name;
  f->MaxSize = 1;
  return f;
}

// Apart from the name the field keeps its defaults, since a cast has no source field whose
// settings could be copied.
template <class F>
FieldPtr namedField(const std::string& name) {
  auto f = std::make_shared<F>();
  f->Name = name;
  return f;
}

const RE2& castRe() {
  // The flags ignore case and let the dot match line breaks. The greedy `.*` makes the last `as`
  // count, so `cast(cast(a as int) as text)` gives `text`. A type with arguments, such as
  // `decimal(10,2)`, does not match because the closing parenthesis must follow the word.
  static const RE2 re(R"((?is)^cast\s*\(.*\s+as\s+(\w+)\s*\)$)");
  return re;
}

// The field of an explicitly typed expression, or null.
FieldPtr typedExpressionField(const viewIdentifier& col) {
  // Function and type names are case-insensitive in SQL. Only this copy is lowered, so the alias
  // keeps its case.
  const std::string expr = textfmt::toLowerAscii(col.original);
  if (expr.starts_with("count(")) return numberField(col.alias, true);
  // SQLite's total() returns a floating-point value even for whole numbers, unlike count(), so it
  // must not be limited to integers.
  if (expr.starts_with("total(")) return numberField(col.alias, false);
  std::string type;
  if (!RE2::FullMatch(expr, castRe(), &type)) return nullptr;
  if (type == "int" || type == "integer") return numberField(col.alias, true);
  if (type == "real" || type == "decimal" || type == "numeric") return numberField(col.alias, false);
  if (type == "text") return namedField<TextField>(col.alias);
  if (type == "bool" || type == "boolean") return namedField<BoolField>(col.alias);
  // Null is no error: the caller goes on to treat the text as a column reference and ends at JSON
  // if that leads nowhere.
  return nullptr;
}

// The collections of the query's tables, by table alias.
Result<std::map<std::string, CollectionConstPtr>> findCollectionsByIdentifiers(
    App& app, const std::vector<viewIdentifier>& tables) {
  // The key is the alias because that is how columns refer to a table. A collection joined twice
  // under two aliases gets two entries.
  std::map<std::string, CollectionConstPtr> out;
  std::vector<sqldb::Value> names;
  for (const auto& t : tables) {
    // An unnamed subquery has its own text as alias, and the parenthesis in it shows that it
    // cannot be a collection's name.
    if (t.alias.find('(') == std::string::npos) names.emplace_back(t.original);
  }
  if (names.empty()) return out;
  QS_ASSIGN_OR_RETURN(auto q, app.CollectionQuery());
  q.AndWhere(sqldb::In("name", std::move(names)));
  QS_ASSIGN_OR_RETURN(auto rows, q.All());
  std::vector<CollectionConstPtr> found;
  for (const auto& row : rows) {
    auto c = std::make_shared<Collection>();
    QS_TRY(c->ScanRow(row));
    found.push_back(std::move(c));
  }
  // Tables without a collection simply stay out of the map, and their columns fall back to JSON.
  // Names have to match exactly, letter case included.
  for (const auto& t : tables) {
    for (const auto& c : found) {
      if (c->Name == t.original) out.insert_or_assign(t.alias, c);
    }
  }
  return out;
}

// The field of a column that reads a collection's table.
Result<viewQueryField> collectionColumnField(App& app, const viewIdentifier& col, const CollectionConstPtr& collection,
                                             std::string_view column) {
  // Both `*` and `p.*` arrive here as a bare `*`, which names no single field to derive from.
  if (column == "*") return fail("dynamic column names are not supported");
  FieldPtr source;
  for (const auto& f : collection->Fields) {
    // SQLite ignores case in column names, so `Title` has to find the field `title`.
    if (textfmt::equalFold(f->GetName(), column)) {
      source = f;
      break;
    }
  }
  // A real column that is not a declared field, such as `rowid`, is no error. The null at the end
  // says there is no source field to trace it to.
  if (!source) return viewQueryField{jsonField(col.alias), collection, nullptr};
  // A column aliased exactly `id` was handled by the caller before this point, so what arrives
  // here is a source id under another name. It becomes a single relation to the source collection.
  if (textfmt::equalFoldAscii(column, "id")) {
    auto rel = std::make_shared<RelationField>();
    rel->Name = col.alias;
    rel->CollectionId = collection->Id;
    rel->MaxSelect = 1;
    return viewQueryField{rel, collection, nullptr};
  }
  // The cached copy may be stale inside a transaction that changed it.
  QS_ASSIGN_OR_RETURN(auto fresh, app.FindCollectionByNameOrId(collection->Id));
  // The search goes by field id, so a field renamed between the two copies is still found.
  FieldPtr original = fresh->Fields.GetById(source->GetId());
  if (!original) {
    return fail("missing expected field " + textfmt::quote(source->GetName()) + " (" +
                textfmt::quote(source->GetId()) + ") in collection " + textfmt::quote(fresh->Name));
  }
  FieldPtr copy = original->Clone();
  // Two columns may read the same source field, and each copy needs an id of its own. The ids are
  // random, so they differ on each derivation and fieldsWithoutIds has to blank them before
  // comparing.
  copy->SetId("_clone_" + security::PseudorandomString(4));
  copy->SetName(col.alias);
  return viewQueryField{copy, CollectionConstPtr(fresh), original};
}

constexpr std::string_view kMissingIdMessage =
    "missing required id column (you can use `(ROW_NUMBER() OVER()) as id` if you don't have one)";

}  // namespace

// The result is keyed by alias, so it loses the column order, and the last of two equal aliases
// wins. CreateViewFields takes the order from the database.
Result<std::map<std::string, viewQueryField>> parseQueryToFields(App& app, std::string_view selectQuery) {
  QS_ASSIGN_OR_RETURN(auto parsed, parseViewIdentifiers(selectQuery));
  QS_ASSIGN_OR_RETURN(auto collections, findCollectionsByIdentifiers(app, parsed.tables));
  // A column without a table prefix is looked up in the first table only. In `SELECT p.id, body
  // FROM posts p LEFT JOIN comments c ...`, `body` is not found in posts and becomes JSON;
  // `c.body` would be copied.
  const std::string mainTable = parsed.tables.empty() ? std::string() : parsed.tables.front().alias;

  std::map<std::string, viewQueryField> out;
  for (const auto& col : parsed.columns) {
    if (col.alias == "id") {
      out.insert_or_assign(col.alias, viewQueryField{viewIdField(), nullptr, nullptr});
      continue;
    }
    // This must come before the split at the dot below, or `cast(p.title as boolean)` would be cut
    // in the middle of the expression.
    if (auto typed = typedExpressionField(col)) {
      out.insert_or_assign(col.alias, viewQueryField{typed, nullptr, nullptr});
      continue;
    }
    std::string tableAlias = mainTable;
    std::string column = col.original;
    if (const size_t dot = col.original.find('.'); dot != std::string::npos) {
      const std::string rest = col.original.substr(dot + 1);
      if (rest.find('.') == std::string::npos) {
        tableAlias = col.original.substr(0, dot);
        column = rest;
      } else {
        column = col.original.substr(0, dot);
      }
    }
    if (auto it = collections.find(tableAlias); it != collections.end()) {
      QS_ASSIGN_OR_RETURN(auto qf, collectionColumnField(app, col, it->second, column));
      out.insert_or_assign(col.alias, std::move(qf));
      continue;
    }
    // Expressions end here as well: `upper(p.title)` splits into the alias `upper(p`, which no
    // table has.
    out.insert_or_assign(col.alias, viewQueryField{jsonField(col.alias), nullptr, nullptr});
  }
  return out;
}

// The database itself reports the names and types of the columns, through a short-lived view. The
// random name keeps it from colliding with existing tables.
Result<std::vector<TableInfoRow>> getQueryTableInfo(App& app, std::string_view selectQuery) {
  std::vector<TableInfoRow> rows;
  QS_TRY(app.RunInTransaction([&](App& tx) -> Status {
    const std::string name = "_temp_" + security::PseudorandomString(6);
    QS_TRY(tx.SaveView(name, selectQuery));
    auto info = tx.TableInfo(name);
    // The view is dropped before `info` is examined, so both outcomes clean up, and if both steps
    // fail the two errors are reported together.
    auto dropped = tx.DeleteView(name);
    if (!info) {
      std::vector<Error> errs{info.error()};
      if (!dropped) errs.push_back(dropped.error());
      return fail(*Error::join(errs));
    }
    if (!dropped) return fail(dropped.error());
    rows = std::move(*info);
    return ok();
  }));
  return rows;
}

// Combines two sources: the parsed query says what kind of field each column is, and the database
// says which columns exist and in what order. A column the parser has no entry for still gets a
// field.
ViewFieldsResult BaseApp::CreateViewFields(std::string_view selectQuery) {
  auto derived = parseQueryToFields(*this, selectQuery);
  if (!derived) return ViewFieldsResult{FieldsList{}, derived.error()};

  FieldsList fields;
  bool hasId = false;
  auto st = RunInTransaction([&](App& tx) -> Status {
    QS_ASSIGN_OR_RETURN(auto columns, getQueryTableInfo(tx, selectQuery));
    for (const auto& column : columns) {
      if (column.Name == "id") hasId = true;
      if (auto it = derived->find(column.Name); it != derived->end()) {
        fields.Add(it->second.field);
      } else if (column.Name == "id") {
        fields.Add(viewIdField());
      } else {
        fields.Add(jsonField(column.Name));
      }
    }
    return ok();
  });
  if (!st) return ViewFieldsResult{FieldsList{}, st.error()};
  // The fields come back along with this error, so callers have to test `error` and cannot go by
  // whether the list is empty.
  if (!hasId) return ViewFieldsResult{std::move(fields), Error(std::string(kMissingIdMessage))};
  return ViewFieldsResult{std::move(fields), std::nullopt};
}

// Runs the query as a subselect and stores no collection. The id checks cover only the sampled
// rows, so a duplicate beyond `sampleSize` goes unnoticed.
Result<DryRunViewResult> BaseApp::DryRunView(std::string_view selectQuery, int sampleSize) {
  QS_ASSIGN_OR_RETURN(const std::string query, normalizeViewSelectQuery(selectQuery));
  auto derived = CreateViewFields(query);
  if (derived.error) return fail(*derived.error);

  // This collection is never saved; it serves to validate the fields and to turn rows into
  // records.
  CollectionPtr view = NewViewCollection("temp_view_" + security::RandomString(5));
  view->Fields = derived.fields;
  view->ViewQuery = query;
  for (size_t i = 0; i < view->Fields.size(); ++i) {
    const FieldPtr& f = view->Fields[i];
    if (auto st = f->ValidateSettings(Context::background(), *this, *view); !st) {
      return fail(Error::wrap("invalid field " + textfmt::quote(f->GetName()) + " (" + std::to_string(i) + ")",
                              st.error()));
    }
  }

  DryRunViewResult out;
  // The list can be moved out now because `view` took its own copy above.
  out.Fields = std::move(derived.fields);
  auto read = [&]() -> Result<std::vector<sqldb::Row>> {
    QS_ASSIGN_OR_RETURN(auto q, RecordQuery(view));
    // No database view has this name, so the query itself stands in for the table under that
    // alias.
    q.From("(SELECT * FROM (" + query + ")) as " + view->Name).Limit(sampleSize);
    QS_ASSIGN_OR_RETURN(auto rows, q.Build().SingleStatement().All());
    return rows;
  };
  auto rows = read();
  if (!rows) return fail(Error::wrap("failed to retrieve query records", rows.error()));

  // The ids are checked on the rows: a record refuses an empty id itself,
  // with a less telling message.
  std::set<std::string> seen;
  for (const auto& row : *rows) {
    const sqldb::Value* id = row.get("id");
    // A missing id column, a null and an empty text all end as an empty string and are refused
    // alike.
    const std::string text = id && !id->isNull() ? id->toText() : std::string();
    if (text.empty()) return fail("the query could return records with empty or invalid ids");
    if (!seen.insert(text).second) return fail("the query could return records with non-unique ids");
  }
  auto records = newRecordsFromRows(view, *rows);
  if (!records) return fail(Error::wrap("failed to retrieve query records", records.error()));
  out.Sample = std::move(*records);
  return out;
}

// Returns the query that the database view should run, with an id column of type TEXT. Semicolons
// at either end have to go because the text may be placed inside parentheses.
Result<std::string> normalizeViewQueryId(App& app, std::string_view query) {
  const std::string trimmed(textfmt::trimSpace(query));
  std::string_view q = trimmed;
  while (!q.empty() && q.front() == ';') q.remove_prefix(1);
  while (!q.empty() && q.back() == ';') q.remove_suffix(1);
  const std::string base(q);

  QS_ASSIGN_OR_RETURN(auto columns, getQueryTableInfo(app, base));
  for (const auto& column : columns) {
    // The type comes from the database and not from the parser, so a plain TEXT id passes through
    // unwrapped however the query is written.
    if (textfmt::equalFoldAscii(column.Name, "id") && textfmt::equalFoldAscii(column.Type, "TEXT")) return base;
  }

  // Record ids are texts: a view whose id column is of another type (a
  // window function's number, say) exposes it cast.
  QS_ASSIGN_OR_RETURN(auto parsed, parseViewIdentifiers(base));
  std::string list;
  for (const auto& col : parsed.columns) {
    if (!list.empty()) list += ',';
    // The outer select lists aliases, the only names the inner query exposes, and casts just the
    // id.
    list += col.alias == "id" ? "CAST([[id]] as TEXT) [[id]]" : "[[" + col.alias + "]]";
  }
  return "SELECT " + list + " FROM (" + base + ")";
}

// The fields are derived first, so a bad query fails before the old view is dropped. One
// transaction covers the drop, the new view and the stored collection, so they change together or
// not at all. The normalised query goes only to the database; `ViewQuery` keeps what the user
// wrote.
Status saveViewCollection(App& app, const CollectionPtr& view, const CollectionConstPtr& old) {
  if (!view || !view->IsView()) return fail("not a view collection");
  return app.RunInTransaction([&](App& tx) -> Status {
    auto derived = tx.CreateViewFields(view->ViewQuery);
    if (derived.error) return fail(*derived.error);
    // The old name is used because the update may have renamed the view. Without `old` nothing is
    // dropped here.
    if (old) QS_TRY(tx.DeleteView(old->Name));
    auto query = normalizeViewQueryId(tx, view->ViewQuery);
    if (!query) return fail(Error::wrap("failed to normalize view query id", query.error()));
    QS_TRY(tx.SaveView(view->Name, *query));
    // Set only after the database accepted the view, so an earlier failure leaves the caller's
    // fields as they were.
    view->Fields = std::move(derived.fields);
    return tx.Save(view);
  });
}

namespace {

// The fields' JSON without their ids.
Result<std::string> fieldsWithoutIds(const FieldsList& fields) {
  // Works on a clone, since clearing the ids in place would damage the view's own fields.
  QS_ASSIGN_OR_RETURN(auto copy, fields.Clone());
  for (const auto& f : copy) f->SetId("");
  return copy.MarshalJSON();
}

// The query the database view of `name` runs now, out of the statement we
// created it with ("CREATE VIEW name AS SELECT * FROM (query)"); none when
// there is no such view or its text has another shape.
std::optional<std::string> databaseViewQuery(App& app, std::string_view name) {
  auto db = app.DB();
  if (!db) return std::nullopt;
  auto sql = (*db)->Select({"sql"})
                 .From("sqlite_master")
                 .AndWhere(sqldb::HashExp({{"type", "view"}, {"name", std::string(name)}}))
                 .Limit(1)
                 .Scalar();
  if (!sql || sql->isNull()) return std::nullopt;
  const std::string text = sql->toText();
  constexpr std::string_view kHead = " AS SELECT * FROM (";
  const size_t head = text.find(kHead);
  if (head == std::string::npos || text.empty() || text.back() != ')') return std::nullopt;
  const size_t start = head + kHead.size();
  if (start >= text.size() - 1) return std::nullopt;
  // Cuts off the head and the closing parenthesis: `CREATE VIEW v AS SELECT * FROM (SELECT id FROM
  // t)` gives `SELECT id FROM t`.
  return text.substr(start, text.size() - 1 - start);
}

}  // namespace

// Derives the fields of each view again and saves only those that changed. One view that can no
// longer be derived fails the whole call and rolls it back, which lets a caller refuse a change
// that would break a view.
Status resaveViewsWithChangedFields(App& app, const std::vector<std::string>& skipIds) {
  QS_ASSIGN_OR_RETURN(auto views, app.FindAllCollections({std::string(kCollectionTypeView)}));
  return app.RunInTransaction([&](App& tx) -> Status {
    for (const auto& view : views) {
      if (std::find(skipIds.begin(), skipIds.end(), view->Id) != skipIds.end()) continue;
      QS_ASSIGN_OR_RETURN(auto stored, fieldsWithoutIds(view->Fields));
      auto derived = tx.CreateViewFields(view->ViewQuery);
      if (derived.error) {
        // A renamed source column: the database rewrote the view itself,
        // while the stored query still names the old column and would make
        // every later field derivation (and the delete guards built on it)
        // fail. Take the query in the form the database now runs.
        auto current = databaseViewQuery(tx, view->Name);
        // If the database runs the same text, no rename explains the failure, for instance when
        // the source table is gone, so the first error stands.
        if (!current || *current == view->ViewQuery) return fail(*derived.error);
        derived = tx.CreateViewFields(*current);
        if (derived.error) return fail(*derived.error);
        // Replaced only once the new text has proved derivable. For a view with a cast id this is
        // the wrapped form from normalizeViewQueryId, not the user's own wording.
        view->ViewQuery = *current;
        QS_TRY(saveViewCollection(tx, view, nullptr));
        continue;
      }
      QS_ASSIGN_OR_RETURN(auto fresh, fieldsWithoutIds(derived.fields));
      if (textfmt::equalFold(stored, fresh)) continue;
      // No old collection is passed because the view's name has not changed.
      QS_TRY(saveViewCollection(tx, view, nullptr));
    }
    return ok();
  });
}

}  // namespace qs::core
