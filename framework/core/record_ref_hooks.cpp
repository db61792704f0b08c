/*
 * Ties the records of one collection to the records they name in collectionRef and recordRef. A
 * validation handler refuses references that do not lead to a stored record, and two delete
 * handlers remove the dependants when the collection or the record they name is deleted. Both
 * deletes share one helper, which first runs the rest of the chain and then deletes the dependants
 * in the same transaction, so a failure in either part undoes both. The allowed collection types
 * limit which references are accepted and which deletions are followed.
 */
#include "framework/core/record_ref_hooks.h"

#include <algorithm>
#include <optional>

#include "framework/core/base_app.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::core {

namespace {

constexpr int kRefHooksPriority = 99;

bool isAllowedType(const std::vector<std::string>& allowedTypes, std::string_view type) {
  return std::find(allowedTypes.begin(), allowedTypes.end(), type) != allowedTypes.end();
}

// For the error text: "auth" and "base" give "auth, base".
std::string joinTypes(const std::vector<std::string>& types) {
  std::string out;
  for (const auto& t : types) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

// An empty value passes; otherwise the collection with that id must be
// stored (read from the collections table, not the cache) and be of an
// allowed type.
std::optional<Error> validateCollectionId(App& app, const std::string& id,
                                          const std::vector<std::string>& allowedTypes) {
  if (id.empty()) return std::nullopt;
  auto invalidId = [] {
    return validation::newError("validation_invalid_collection_id", "Missing or invalid collection.");
  };
  // A failed query is reported like a missing collection, so the caller gets a field error in both
  // cases.
  auto q = app.CollectionQuery();
  if (!q) return invalidId();
  q->AndWhere(sqldb::HashExp({{"id", id}})).Limit(1);
  auto row = q->One();
  if (!row) return invalidId();
  // The row is read into a full collection because its type is needed for the next check.
  Collection collection;
  if (!collection.ScanRow(*row)) return invalidId();
  if (!allowedTypes.empty() && !isAllowedType(allowedTypes, collection.Type)) {
    return validation::newError("validation_invalid_collection_type",
                                "Invalid collection type - must be " + joinTypes(allowedTypes) + ".");
  }
  return std::nullopt;
}

// An empty value passes; otherwise the cached collection must have a row
// with that id.
std::optional<Error> validateRecordId(App& app, const std::string& collectionNameOrId, const std::string& id) {
  if (id.empty()) return std::nullopt;
  auto collection = app.FindCachedCollectionByNameOrId(collectionNameOrId);
  if (!collection) return validation::newError("validation_invalid_collection", "Missing or invalid collection.");
  auto invalidRecord = [] { return validation::newError("validation_invalid_record", "Missing or invalid record."); };
  auto db = app.ConcurrentDB();
  if (!db) return invalidRecord();
  // Only the existence of the row matters, so a constant is selected; no row means no scalar and
  // thus an invalid record.
  auto found = (*db)->Select({"1"}).From((*collection)->Name).AndWhere(sqldb::HashExp({{"id", id}})).Limit(1).Scalar();
  if (!found) return invalidRecord();
  return std::nullopt;
}

// Puts the error under the field's name. Exactly one entry is set, so there is an error to
// dereference.
Status singleKeyError(std::string key, Error err) {
  validation::Errors errs;
  errs.set(std::move(key), std::move(err));
  return fail(*errs.toError());
}

// Runs the rest of the delete chain and then deletes the dependants that
// `filter` selects, all in one transaction bound to the event's app for
// the duration.
template <class Ev>
Status deleteWithDependants(Ev& e, const std::string& collectionName, sqldb::ExprPtr filter) {
  // Kept both to start the transaction and to be put back afterwards.
  const AppPtr previous = e.App;
  Status result = previous->RunInTransaction([&](App& tx) -> Status {
    // Later handlers work through the event's app, so their writes join the transaction only if it
    // is switched before Next.
    e.App = sharedApp(tx);
    QS_TRY(e.Next());
    QS_ASSIGN_OR_RETURN(auto collection, tx.FindCachedCollectionByNameOrId(collectionName));
    QS_ASSIGN_OR_RETURN(auto dependants, tx.FindAllRecords(collection, {filter}));
    // Deleted one by one through the app, so that each dependant passes the delete hooks itself;
    // the first failure rolls everything back.
    for (const auto& record : dependants) QS_TRY(tx.Delete(record));
    return ok();
  });
  // Reached after a failure too, as the errors inside return only from the lambda. The event must
  // not keep the transaction's app once that has ended.
  e.App = previous;
  return result;
}

}  // namespace

void recordRefHooks(App& app, std::string collectionName, std::vector<std::string> allowedTypes) {
  app.OnRecordValidate({collectionName})
      .Bind(hook::Handler<RecordEvent>{
          [allowedTypes](RecordEvent& e) -> Status {
            // The collection is checked before the record, because the record is looked up in it.
            // Only the first problem is reported.
            const std::string collectionRef = e.Record->GetString("collectionRef");
            if (auto err = validation::required(Any(collectionRef))) return singleKeyError("collectionRef", *err);
            if (auto err = validateCollectionId(*e.App, collectionRef, allowedTypes)) {
              return singleKeyError("collectionRef", *err);
            }
            const std::string recordRef = e.Record->GetString("recordRef");
            if (auto err = validation::required(Any(recordRef))) return singleKeyError("recordRef", *err);
            if (auto err = validateRecordId(*e.App, collectionRef, recordRef)) return singleKeyError("recordRef", *err);
            return e.Next();
          },
          "", kRefHooksPriority});

  app.OnCollectionDeleteExecute().Bind(hook::Handler<CollectionEvent>{
      [collectionName, allowedTypes](CollectionEvent& e) -> Status {
        const Collection& deleted = *e.Collection;
        // When the dependants' own collection is deleted, it could no longer be looked up after
        // Next, so that case passes straight on.
        if (deleted.Name == collectionName || !isAllowedType(allowedTypes, deleted.Type)) return e.Next();
        return deleteWithDependants(e, collectionName, sqldb::HashExp({{"collectionRef", deleted.Id}}));
      },
      "", kRefHooksPriority});

  app.OnRecordDeleteExecute().Bind(hook::Handler<RecordEvent>{
      [collectionName, allowedTypes](RecordEvent& e) -> Status {
        const Record& deleted = *e.Record;
        const Collection& owner = *deleted.Collection();
        // Deleting a dependant triggers this handler again; the test on the name ends it there.
        if (owner.Name == collectionName || !isAllowedType(allowedTypes, owner.Type)) return e.Next();
        // Both references are needed in the filter, since a record id is looked up within one
        // collection and another may hold the same id.
        return deleteWithDependants(
            e, collectionName, sqldb::HashExp({{"collectionRef", owner.Id}, {"recordRef", deleted.Id}}));
      },
      "", kRefHooksPriority});
}

}  // namespace qs::core
