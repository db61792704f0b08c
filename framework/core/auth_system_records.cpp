// The app's queries and bulk deletes over the auth system records. Every
// query is the record query of the system collection, so it reads inside
// the caller's transaction when the app is bound to one.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "framework/core/auth_origin.h"
#include "framework/core/base_app.h"
#include "framework/core/external_auth.h"
#include "framework/core/mfa.h"
#include "framework/core/otp.h"

namespace qs::core {

namespace {

template <class W>
using Items = std::vector<std::shared_ptr<W>>;

// The query over the system collection with the conditions, newest first.
Result<sqldb::SelectQuery> newestFirst(App& app, std::string_view collectionName,
                                       const std::vector<sqldb::ExprPtr>& conditions,
                                       CollectionConstPtr& collection) {
  QS_ASSIGN_OR_RETURN(collection, app.FindCachedCollectionByNameOrId(collectionName));
  QS_ASSIGN_OR_RETURN(auto q, app.RecordQuery(collection));
  for (const auto& c : conditions) {
    if (c) q.AndWhere(c);
  }
  // rowid orders records created within the same millisecond.
  q.OrderBy({"created DESC", "rowid DESC"});
  return q;
}

template <class W>
Result<Items<W>> findAll(App& app, std::string_view collectionName, const std::vector<sqldb::ExprPtr>& conditions) {
  CollectionConstPtr collection;
  QS_ASSIGN_OR_RETURN(auto q, newestFirst(app, collectionName, conditions, collection));
  QS_ASSIGN_OR_RETURN(auto rows, q.All());
  QS_ASSIGN_OR_RETURN(auto records, newRecordsFromRows(collection, rows));
  Items<W> out;
  out.reserve(records.size());
  for (auto& r : records) out.push_back(std::make_shared<W>(std::move(r)));
  return out;
}

template <class W>
Result<std::shared_ptr<W>> findFirst(App& app, std::string_view collectionName,
                                     const std::vector<sqldb::ExprPtr>& conditions) {
  CollectionConstPtr collection;
  QS_ASSIGN_OR_RETURN(auto q, newestFirst(app, collectionName, conditions, collection));
  q.Limit(1);
  QS_ASSIGN_OR_RETURN(auto row, q.One());
  QS_ASSIGN_OR_RETURN(auto record, newRecordFromRow(collection, row));
  return std::make_shared<W>(std::move(record));
}

sqldb::ExprPtr ofRecord(const Record& record) {
  const std::string collectionId = record.Collection() ? record.Collection()->Id : std::string();
  return sqldb::HashExp({{"collectionRef", collectionId}, {"recordRef", record.Id}});
}

sqldb::ExprPtr ofCollection(const Collection& collection) {
  return sqldb::HashExp({{"collectionRef", collection.Id}});
}

sqldb::ExprPtr withId(std::string_view id) { return sqldb::HashExp({{"id", std::string(id)}}); }

// Every item goes through the full delete chain; one failure does not stop
// the others, and all of them come back joined.
template <class W>
Status deleteEach(App& app, Result<Items<W>> items) {
  if (!items) return fail(items.error());
  std::vector<Error> failures;
  for (const auto& item : *items) {
    if (auto st = app.DeleteWithContext(Context::background(), item); !st) failures.push_back(st.error());
  }
  if (auto joined = Error::join(failures)) return fail(*joined);
  return ok();
}

// Deletes the items of every auth collection created before now minus the
// collection's duration for them; the first failure ends the clean-up.
Status deleteExpired(App& app, std::string_view collectionName,
                     std::chrono::seconds (*duration)(const Collection&)) {
  QS_ASSIGN_OR_RETURN(auto authCollections, app.FindAllCollections({std::string(kCollectionTypeAuth)}));
  QS_ASSIGN_OR_RETURN(auto collection, app.FindCachedCollectionByNameOrId(collectionName));
  for (const auto& owner : authCollections) {
    const std::string threshold = types::NowDateTime().Add(-duration(*owner)).String();
    QS_ASSIGN_OR_RETURN(auto expired,
                        app.FindAllRecords(collection, {ofCollection(*owner),
                                                        sqldb::NewExp("[[created]] < {:threshold}",
                                                                      {{"threshold", threshold}})}));
    for (const auto& record : expired) QS_TRY(app.DeleteWithContext(Context::background(), record));
  }
  return ok();
}

// The claim of a single-use record: read again and deleted on the writer
// inside one transaction, so of two callers racing for it the second reads
// after the first has committed its delete and finds nothing. The delete
// alone would not tell them apart: removing a row that is already gone
// succeeds all the same.
template <class W>
Result<std::shared_ptr<W>> claimOnce(App& app, std::string_view collectionName, std::string_view id,
                                     const std::function<Status(App& txApp, const W& claimed)>& alsoInTx) {
  std::shared_ptr<W> claimed;
  QS_TRY(app.RunInTransaction([&](App& txApp) -> Status {
    auto found = findFirst<W>(txApp, collectionName, {withId(id)});
    if (!found) {
      if (is(found.error(), sqldb::ErrNoRows)) return ok();
      return fail(found.error());
    }
    QS_TRY(txApp.Delete(*found));
    if (alsoInTx) QS_TRY(alsoInTx(txApp, **found));
    claimed = std::move(*found);
    return ok();
  }));
  return claimed;
}

}  // namespace

Result<std::shared_ptr<OTP>> ClaimOTP(App& app, std::string_view id,
                                      const std::function<Status(App& txApp, const OTP& claimed)>& alsoInTx) {
  return claimOnce<OTP>(app, kOTPsCollectionName, id, alsoInTx);
}

Result<std::shared_ptr<MFA>> ClaimMFA(App& app, std::string_view id) {
  return claimOnce<MFA>(app, kMFAsCollectionName, id, {});
}

Result<Items<AuthOrigin>> BaseApp::FindAllAuthOriginsByRecord(const Record& authRecord) {
  return findAll<AuthOrigin>(*this, kAuthOriginsCollectionName, {ofRecord(authRecord)});
}

Result<Items<AuthOrigin>> BaseApp::FindAllAuthOriginsByCollection(const Collection& collection) {
  return findAll<AuthOrigin>(*this, kAuthOriginsCollectionName, {ofCollection(collection)});
}

Result<std::shared_ptr<AuthOrigin>> BaseApp::FindAuthOriginById(std::string_view id) {
  return findFirst<AuthOrigin>(*this, kAuthOriginsCollectionName, {withId(id)});
}

Result<std::shared_ptr<AuthOrigin>> BaseApp::FindAuthOriginByRecordAndFingerprint(const Record& authRecord,
                                                                                   std::string_view fingerprint) {
  return findFirst<AuthOrigin>(*this, kAuthOriginsCollectionName,
                               {ofRecord(authRecord), sqldb::HashExp({{"fingerprint", std::string(fingerprint)}})});
}

Status BaseApp::DeleteAllAuthOriginsByRecord(const Record& authRecord) {
  return deleteEach(*this, FindAllAuthOriginsByRecord(authRecord));
}

Result<Items<ExternalAuth>> BaseApp::FindAllExternalAuthsByRecord(const Record& authRecord) {
  return findAll<ExternalAuth>(*this, kExternalAuthsCollectionName, {ofRecord(authRecord)});
}

Result<Items<ExternalAuth>> BaseApp::FindAllExternalAuthsByCollection(const Collection& collection) {
  return findAll<ExternalAuth>(*this, kExternalAuthsCollectionName, {ofCollection(collection)});
}

Result<std::shared_ptr<ExternalAuth>> BaseApp::FindFirstExternalAuthByExpr(sqldb::ExprPtr expr) {
  // A link without a provider id identifies no account.
  return findFirst<ExternalAuth>(*this, kExternalAuthsCollectionName,
                                 {sqldb::NewExp("[[providerId]] != ''"), std::move(expr)});
}

Status BaseApp::DeleteAllExternalAuthsByRecord(const Record& authRecord) {
  return deleteEach(*this, FindAllExternalAuthsByRecord(authRecord));
}

Result<Items<MFA>> BaseApp::FindAllMFAsByRecord(const Record& authRecord) {
  return findAll<MFA>(*this, kMFAsCollectionName, {ofRecord(authRecord)});
}

Result<Items<MFA>> BaseApp::FindAllMFAsByCollection(const Collection& collection) {
  return findAll<MFA>(*this, kMFAsCollectionName, {ofCollection(collection)});
}

Result<std::shared_ptr<MFA>> BaseApp::FindMFAById(std::string_view id) {
  return findFirst<MFA>(*this, kMFAsCollectionName, {withId(id)});
}

Status BaseApp::DeleteAllMFAsByRecord(const Record& authRecord) {
  return deleteEach(*this, FindAllMFAsByRecord(authRecord));
}

Status BaseApp::DeleteExpiredMFAs() {
  return deleteExpired(*this, kMFAsCollectionName, [](const Collection& c) { return c.MFA.DurationTime(); });
}

Result<Items<OTP>> BaseApp::FindAllOTPsByRecord(const Record& authRecord) {
  return findAll<OTP>(*this, kOTPsCollectionName, {ofRecord(authRecord)});
}

Result<Items<OTP>> BaseApp::FindAllOTPsByCollection(const Collection& collection) {
  return findAll<OTP>(*this, kOTPsCollectionName, {ofCollection(collection)});
}

Result<std::shared_ptr<OTP>> BaseApp::FindOTPById(std::string_view id) {
  return findFirst<OTP>(*this, kOTPsCollectionName, {withId(id)});
}

Status BaseApp::DeleteAllOTPsByRecord(const Record& authRecord) {
  return deleteEach(*this, FindAllOTPsByRecord(authRecord));
}

Status BaseApp::DeleteExpiredOTPs() {
  return deleteExpired(*this, kOTPsCollectionName, [](const Collection& c) { return c.OTP.DurationTime(); });
}

}  // namespace qs::core
