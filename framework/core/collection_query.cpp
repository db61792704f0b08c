// Collection lookups and the cached collections list.

#include "framework/core/base_app.h"
#include "framework/core/base_app_state.h"
#include "framework/core/collection_validator.h"
#include "framework/core/field_relation.h"
#include "framework/core/view_query.h"
#include "framework/tools/cast/cast.h"
#include "framework/tools/json/json.h"
#include "framework/tools/validation/validation.h"

#include <algorithm>
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {

namespace {

// Turns rows of the collections table into new Collection objects and serves lookups either from
// the database or from a shared cached list. That list is never changed once published: a reload
// builds a new one and swaps the pointer under collectionsMu, and readers copy the pointer under a
// shared lock and then search without it. Until a list has been loaded, cached lookups go to the
// database. Saving a view, truncating and importing each run in one transaction, so an error
// returned from inside undoes all the steps before it.
Result<CollectionPtr> collectionFromRow(const sqldb::Row& row) {
  auto c = std::make_shared<Collection>();
  QS_TRY(c->ScanRow(row));
  return c;
}

Result<std::vector<CollectionPtr>> collectionsFromRows(const std::vector<sqldb::Row>& rows) {
  std::vector<CollectionPtr> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    QS_ASSIGN_OR_RETURN(auto c, collectionFromRow(row));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

Result<sqldb::SelectQuery> BaseApp::CollectionQuery() {
  QS_ASSIGN_OR_RETURN(auto db, DB());
  auto select = db->Select({"{{_collections}}.*"});
  const auto timeout = shared_->config.QueryTimeout;
  // The query is returned and runs later, so it gets its own hold on the connection, and the hook
  // captures the timeout by value instead of reaching back into the app.
  select.From(std::string(kCollectionsTableName)).KeepAlive(db).WithBuildHook([timeout](sqldb::Query& q) {
    q.WithExecHook(execLockRetry(timeout, kLockRetries));
  });
  return select;
}

Result<std::vector<CollectionPtr>> BaseApp::FindAllCollections(const std::vector<std::string>& types) {
  QS_ASSIGN_OR_RETURN(auto q, CollectionQuery());
  // An empty list means no filter, not no result. The rowid order set below is also the order of
  // the cached list.
  if (!types.empty()) {
    std::vector<sqldb::Value> values(types.begin(), types.end());
    q.AndWhere(sqldb::In("type", std::move(values)));
  }
  q.OrderBy({"rowid ASC"});
  QS_ASSIGN_OR_RETURN(auto rows, q.All());
  return collectionsFromRows(rows);
}

Result<CollectionPtr> BaseApp::FindCollectionByNameOrId(std::string_view nameOrId) {
  QS_ASSIGN_OR_RETURN(auto q, CollectionQuery());
  // Ids match exactly and names without regard to ASCII case, so "Posts" finds posts. Both sides
  // are lowered the same way, as SQLite's LOWER changes ASCII letters only by default.
  q.AndWhere(sqldb::NewExp("[[id]] = {:id} OR LOWER([[name]]) = {:name}",
                           {{"id", std::string(nameOrId)}, {"name", textfmt::toLowerAscii(nameOrId)}}))
      .Limit(1);
  QS_ASSIGN_OR_RETURN(auto row, q.One());
  return collectionFromRow(row);
}

Result<CollectionConstPtr> BaseApp::FindCachedCollectionByNameOrId(std::string_view nameOrId) {
  std::shared_ptr<const std::vector<CollectionConstPtr>> list;
  {
    // The lock covers just the copy of the pointer. The copy keeps the list alive, so a reload
    // during the search below replaces the shared pointer without disturbing this reader.
    std::shared_lock lock(shared_->collectionsMu);
    list = shared_->collections;
  }
  if (!list) {
    QS_ASSIGN_OR_RETURN(auto c, FindCollectionByNameOrId(nameOrId));
    return CollectionConstPtr(std::move(c));
  }
  for (const auto& c : *list) {
    if (c->Id == nameOrId || textfmt::equalFold(c->Name, nameOrId)) return c;
  }
  // The same error that a database lookup gives for no match, so callers can test for it without
  // knowing which path was taken.
  return fail(sqldb::ErrNoRows);
}

// Answers false when the name is empty or the query fails, so a name counts as free only if the
// count really came back as zero. With its own id in excludeIds, a stored collection is compared
// with the others alone.
bool BaseApp::IsCollectionNameUnique(std::string_view name, const std::vector<std::string>& excludeIds) {
  if (name.empty()) return false;
  auto q = CollectionQuery();
  if (!q) return false;
  q->Select({"COUNT(*)"}).AndWhere(
      sqldb::NewExp("LOWER([[name]]) = {:name}", {{"name", textfmt::toLowerAscii(name)}}));
  if (!excludeIds.empty()) {
    std::vector<sqldb::Value> values(excludeIds.begin(), excludeIds.end());
    q->AndWhere(sqldb::NotIn("id", std::move(values)));
  }
  auto n = q->Scalar();
  return n && n->toInt() == 0;
}

Status BaseApp::ReloadCachedCollections() {
  // The list is read and built before the lock is taken, so readers wait only for the swap. If the
  // read fails, the old list stays in use.
  QS_ASSIGN_OR_RETURN(auto all, FindAllCollections());
  auto list = std::make_shared<std::vector<CollectionConstPtr>>(all.begin(), all.end());
  std::unique_lock lock(shared_->collectionsMu);
  shared_->collections = std::move(list);
  return ok();
}

// CreateViewFields and DryRunView live in view_fields.cpp.

}  // namespace qs::core

namespace qs::core {

Status BaseApp::DeleteView(std::string_view name) {
  QS_ASSIGN_OR_RETURN(auto db, DB());
  QS_TRY(db->NewQuery("DROP VIEW IF EXISTS {{" + std::string(name) + "}}").Execute());
  return ok();
}

Status BaseApp::SaveView(std::string_view name, std::string_view selectQuery) {
  return RunInTransaction([&](App& tx) -> Status {
    QS_ASSIGN_OR_RETURN(auto db, tx.DB());
    const std::string view(name);
    // The old view goes first because its name must be free for the CREATE. If a later step fails,
    // the transaction brings it back.
    QS_TRY(db->NewQuery("DROP VIEW IF EXISTS {{" + view + "}}").Execute());
    QS_ASSIGN_OR_RETURN(const std::string normalized, normalizeViewSelectQuery(selectQuery));
    // The query is placed inside a statement of ours: it must not smuggle
    // in statements of its own.
    QS_TRY(db->NewQuery("CREATE VIEW {{" + view + "}} AS SELECT * FROM (" + normalized + ")")
               .SingleStatement()
               .Execute());
    // SQLite accepts a view over missing tables or columns and complains only when the view is
    // used. Reading its columns here brings such an error out while the save can still be undone.
    if (auto info = tx.TableInfo(view); !info) {
      (void)db->NewQuery("DROP VIEW IF EXISTS {{" + view + "}}").Execute();
      return fail(info.error());
    }
    return ok();
  });
}

namespace {

// Gives one entry per referring collection with all its fields that point at the target: two
// relations from books to authors make one entry with two fields. The target itself is listed too
// if it has a relation to itself, unless its id is excluded.
CollectionReferences referencesIn(const std::vector<CollectionConstPtr>& collections, const Collection& target,
                                  const std::vector<std::string>& excludeIds) {
  CollectionReferences out;
  for (const auto& c : collections) {
    if (std::find(excludeIds.begin(), excludeIds.end(), c->Id) != excludeIds.end()) continue;
    std::vector<FieldPtr> fields;
    for (const auto& f : c->Fields) {
      const auto* rel = dynamic_cast<const RelationField*>(f.get());
      if (rel && rel->CollectionId == target.Id) fields.push_back(f);
    }
    if (!fields.empty()) out.emplace_back(c, std::move(fields));
  }
  return out;
}

}  // namespace

Result<CollectionReferences> BaseApp::FindCollectionReferences(const Collection& collection,
                                                               const std::vector<std::string>& excludeIds) {
  QS_ASSIGN_OR_RETURN(auto q, CollectionQuery());
  std::vector<sqldb::Value> excluded;
  for (const auto& id : excludeIds) {
    // Empty ids are dropped so that a list holding nothing else adds no condition to the query.
    if (!id.empty()) excluded.emplace_back(id);
  }
  if (!excluded.empty()) q.AndWhere(sqldb::NotIn("id", std::move(excluded)));
  QS_ASSIGN_OR_RETURN(auto rows, q.All());
  QS_ASSIGN_OR_RETURN(auto all, collectionsFromRows(rows));
  return referencesIn(std::vector<CollectionConstPtr>(all.begin(), all.end()), collection, excludeIds);
}

Result<CollectionReferences> BaseApp::FindCachedCollectionReferences(const Collection& collection,
                                                                     const std::vector<std::string>& excludeIds) {
  std::shared_ptr<const std::vector<CollectionConstPtr>> list;
  {
    std::shared_lock lock(shared_->collectionsMu);
    list = shared_->collections;
  }
  if (!list) return FindCollectionReferences(collection, excludeIds);
  return referencesIn(*list, collection, excludeIds);
}

Status BaseApp::TruncateCollection(const CollectionConstPtr& collection) {
  if (!collection) return fail("missing collection");
  if (collection->IsView()) {
    return fail("view collections cannot be truncated since they don't store their own records");
  }
  return RunInTransaction([&](App& tx) -> Status {
    // No offset is needed, because each round deletes what it read and the next one starts from
    // the rows left. With 1200 records the rounds read 500, 500 and 200, and a fourth, empty read
    // ends the loop.
    while (true) {
      QS_ASSIGN_OR_RETURN(auto q, tx.RecordQuery(collection));
      q.Limit(500);
      QS_ASSIGN_OR_RETURN(auto rows, q.All());
      if (rows.empty()) return ok();
      QS_ASSIGN_OR_RETURN(auto records, newRecordsFromRows(collection, rows));
      for (const auto& r : records) {
        // An earlier delete in the same batch may have removed this record through a cascade, so
        // finding no row is fine here. Any other error stops the loop and rolls the whole
        // truncation back.
        if (auto st = tx.Delete(r); !st && !is(st.error(), sqldb::ErrNoRows)) return st;
      }
    }
  });
}

Status BaseApp::ImportCollections(const std::vector<Any::Map>& collections, bool deleteMissing) {
  if (collections.empty()) return fail("no collections to import");

  std::vector<CollectionPtr> imports;
  // Each map is copied, since a "fields" entry may be added to it below.
  for (Any::Map data : collections) {
    std::string key = cast::ToString(data.contains("id") ? data.at("id") : Any());
    // The name is used only when the input gives no id. An id that matches nothing is not retried
    // by name, and the entry is then treated as a new collection.
    if (key.empty()) key = cast::ToString(data.contains("name") ? data.at("name") : Any());

    CollectionPtr existing;
    if (!key.empty()) {
      auto found = FindCollectionByNameOrId(key);
      if (found) {
        existing = *found;
      } else if (!is(found.error(), sqldb::ErrNoRows)) {
        return fail(found.error());
      }
    }

    CollectionPtr imported;
    if (existing) {
      // Loaded a second time because the input is written over this copy, while `existing` must
      // keep the stored fields for the loop below.
      QS_ASSIGN_OR_RETURN(imported, FindCollectionByNameOrId(existing->Id));
      if (deleteMissing) {
        auto f = data.find("fields");
        // Reading keeps a member whose key is absent, so without this empty list the stored fields
        // would survive an import meant to remove what is not listed.
        if (f == data.end() || f->second.isNull()) data.insert_or_assign("fields", Any::list());
      }
      QS_TRY(imported->UnmarshalAny(Any(data)));
      // Stored fields the input does not list by id stay: the stored
      // definition replaces an input field of the same name and type, or
      // is appended.
      for (const auto& f : existing->Fields) {
        // When missing fields are to go, only the stored system fields are carried over.
        if (deleteMissing && !f->GetSystem()) continue;
        if (!imported->Fields.GetById(f->GetId())) {
          if (auto byName = imported->Fields.GetByName(f->GetName()); byName && byName->Type() == f->Type()) {
            byName->SetId(f->GetId());
          }
        }
        imported->Fields.Add(f->Clone());
      }
    } else {
      imported = std::make_shared<Collection>();
      QS_TRY(imported->UnmarshalAny(Any(data)));
    }
    imported->IntegrityChecks(false);
    imports.push_back(std::move(imported));
  }

  // Views come last because their queries read from tables that this same import may create. The
  // stable sort keeps the input order where the dates are equal.
  std::stable_sort(imports.begin(), imports.end(), [](const CollectionPtr& a, const CollectionPtr& b) {
    if (a->IsView() != b->IsView()) return !a->IsView();
    if (a->Created != b->Created) return a->Created < b->Created;
    return a->Updated < b->Updated;
  });

  return RunInTransaction([&](App& tx) -> Status {
    // Read inside the transaction and before the first change, so storedById keeps the state from
    // before the import for the validation at the end.
    QS_ASSIGN_OR_RETURN(auto q, tx.CollectionQuery());
    q.OrderBy({"updated ASC"});
    QS_ASSIGN_OR_RETURN(auto rows, q.All());
    QS_ASSIGN_OR_RETURN(auto stored, collectionsFromRows(rows));
    std::map<std::string, CollectionPtr> storedById;
    for (const auto& c : stored) {
      c->IntegrityChecks(false);
      storedById.emplace(c->Id, c);
    }

    if (deleteMissing) {
      for (const auto& c : stored) {
        const bool listed = std::any_of(imports.begin(), imports.end(), [&](const CollectionPtr& i) { return i->Id == c->Id; });
        // System collections stay even if the input does not name them.
        if (listed || c->System) continue;
        QS_TRY(tx.Delete(c));
      }
    }

    for (const auto& c : imports) {
      if (auto st = tx.SaveNoValidate(c); !st) {
        return fail(Error::wrap("failed to save collection " + textfmt::quote(c->Name), st.error()));
      }
    }

    // Validation waits until every import is written, so a collection may refer to one that comes
    // later in the list. A failure here still undoes all the saves and deletes above.
    for (const auto& c : imports) {
      auto it = storedById.find(c->Id);
      // A new collection has no stored state and is validated against itself.
      CollectionPtr original = it != storedById.end() ? it->second : c;
      collectionValidator validator(Context::background(), tx, *c, original);
      if (auto st = validator.run(); !st) {
        auto details = json::marshal(validation::toAny(st.error()));
        // The field errors are put into the message as indented JSON; the plain error text is used
        // if they cannot be written as JSON.
        const std::string text = details ? json::indent(*details) : st.error().message();
        validation::Errors errs;
        errs.set("collections",
                 validation::newError("validation_collections_import_failure",
                                      "Data validations failed for collection " + textfmt::quote(c->Name) + " (" +
                                          c->Id + "):\n" + text));
        return fail(*errs.toError());
      }
    }
    return ok();
  });
}

// The text is checked in full before the import starts: [{"name":"a"}, 1] is refused for its
// second item, and the first is not imported either.
Status BaseApp::ImportCollectionsByMarshaledJSON(std::string_view text, bool deleteMissing) {
  auto decoded = json::parseAny(text);
  if (!decoded) return fail(decoded.error());
  const auto* list = decoded->ifList();
  if (!list) return fail("cannot unmarshal the collections: expected a JSON array of objects");
  std::vector<Any::Map> collections;
  for (const auto& item : *list) {
    const auto* m = item.ifMap();
    if (!m) return fail("cannot unmarshal the collections: expected a JSON array of objects");
    collections.push_back(*m);
  }
  return ImportCollections(collections, deleteMissing);
}

}  // namespace qs::core
