/*
 * Keeps one marker row for each record whose password was chosen before its address was proven,
 * and answers whether a password still counts as unproven. The answer combines the record's
 * verified flag with the marker, so the table is consulted only for verified records. Marking and
 * forgetting write through the nonconcurrent database, while the check reads through the ordinary
 * one. The delete hooks clear markers once the record or collection itself has been deleted.
 */
#include "framework/core/unproven_password.h"

#include "framework/core/collection.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/sqldb/query.h"

namespace qs::core {

namespace {

constexpr int kPriority = 99;

// Matches both key columns, since a record id alone need not be unique across collections.
sqldb::ExprPtr markerOf(const Record& record) {
  return sqldb::HashExp({{"collectionRef", sqldb::Value(record.Collection()->Id)},
                         {"recordRef", sqldb::Value(record.Id)}});
}

}  // namespace

// The two-column primary key is what lets a second mark of the same record be ignored. The insert
// names only the key columns, so created comes from its default.
std::string_view UnprovenPasswordsSchema() {
  return R"sql(
    CREATE TABLE IF NOT EXISTS {{_unprovenPasswords}} (
      [[collectionRef]] TEXT NOT NULL,
      [[recordRef]]     TEXT NOT NULL,
      [[created]]       TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL,
      PRIMARY KEY ([[collectionRef]], [[recordRef]])
    ) WITHOUT ROWID;
  )sql";
}

Result<bool> PasswordUnproven(App& app, const Record& record) {
  if (!record.Verified()) return true;
  QS_ASSIGN_OR_RETURN(auto db, app.DB());
  auto found = db->Select({"(1)"}).From(std::string(kUnprovenPasswordsTable)).AndWhere(markerOf(record)).Limit(1).Scalar();
  if (found) return true;
  // Only a missing row means the password is proven. Other database errors go to the caller, so a
  // failed lookup is not mistaken for a missing marker.
  if (is(found.error(), sqldb::ErrNoRows)) return false;
  return fail(found.error());
}

Status MarkPasswordUnproven(App& app, const Record& record) {
  QS_ASSIGN_OR_RETURN(auto db, app.NonconcurrentDB());
  QS_TRY(db
      ->NewQuery("INSERT OR IGNORE INTO {{_unprovenPasswords}} ([[collectionRef]], [[recordRef]]) "
                 "VALUES ({:collectionRef}, {:recordRef})")
      .Bind(sqldb::Params{{"collectionRef", record.Collection()->Id}, {"recordRef", record.Id}})
      .Execute());
  return ok();
}

Status ForgetUnprovenPassword(App& app, const Record& record) {
  QS_ASSIGN_OR_RETURN(auto db, app.NonconcurrentDB());
  QS_TRY(db->Delete(std::string(kUnprovenPasswordsTable), markerOf(record)).Execute());
  return ok();
}

void registerUnprovenPasswordHooks(App& app) {
  app.OnRecordDeleteExecute().Bind(hook::Handler<RecordEvent>{
      [](RecordEvent& e) -> Status {
        if (!e.Record->Collection()->IsAuth()) return e.Next();
        // The deletion runs first: if it fails, this returns early and the marker stays with the
        // record.
        QS_TRY(e.Next());
        return ForgetUnprovenPassword(*e.App, *e.Record);
      },
      "", kPriority});
  app.OnCollectionDeleteExecute().Bind(hook::Handler<CollectionEvent>{
      [](CollectionEvent& e) -> Status {
        if (!e.Collection->IsAuth()) return e.Next();
        QS_TRY(e.Next());
        QS_ASSIGN_OR_RETURN(auto db, e.App->NonconcurrentDB());
        // Filters by the collection alone, so one statement removes the markers of all its
        // records.
        QS_TRY(db->Delete(std::string(kUnprovenPasswordsTable),
                          sqldb::HashExp({{"collectionRef", sqldb::Value(e.Collection->Id)}}))
                   .Execute());
        return ok();
      },
      "", kPriority});
}

}  // namespace qs::core
