#pragma once

// Internal to the record API handlers (record_crud*.cpp): the steps every
// record handler opens with, and the rule-filtered record lookup.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/apis/record_crud.h"
#include "framework/apis/record_enrich.h"
#include "framework/core/collection.h"
#include "framework/core/record.h"
#include "framework/core/request_event.h"
#include "framework/core/request_info.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/sqldb/value.h"

namespace qs::sqldb {
class SelectQuery;
}

namespace qs::apis::records_detail {

enum class RecordAction { List, View, Create, Update, Delete };

// What the opening steps found.
struct RecordRequest {
  core::CollectionConstPtr collection;
  std::shared_ptr<core::RequestInfo> info;
  std::string id;  // view, update and delete
  bool superuser = false;
};

// The opening steps of every record handler, in order: the collection of
// the path value (404 "Missing collection context."), no view collection
// for writes (400 "Unsupported collection type."), the collection's rate
// limit for the action's label, the path id for view, update and delete
// (404 when empty), the request info (400, or the API error it carries),
// and the action's rule: absent admits superusers only (403 "Only
// superusers can perform this action.").
[[nodiscard]] Result<RecordRequest> openRecordRequest(core::RequestEvent& e, RecordAction action);

// The rule of the action.
[[nodiscard]] const std::optional<std::string>& ruleOf(const core::Collection& collection, RecordAction action);

// ANDs `rule` into `query` for a non-superuser (nothing for an empty
// rule), compiled over the collection with hidden fields allowed, and adds
// the resolver's joins.
[[nodiscard]] Status applyRecordRule(core::App& app, sqldb::SelectQuery& query,
                                     const core::CollectionConstPtr& collection, const core::RequestInfo& info,
                                     const std::optional<std::string>& rule);

// The record with the id, filtered by `rule` as applyRecordRule does;
// sqldb::ErrNoRows when none passes.
[[nodiscard]] Result<core::RecordPtr> findRecordByIdWithRule(core::App& app,
                                                             const core::CollectionConstPtr& collection,
                                                             std::string_view id, const core::RequestInfo& info,
                                                             const std::optional<std::string>& rule);

// The first column of the first row of `query` run behind a statement
// prefix (a WITH clause) with the prefix's own parameters; the query alone
// when the prefix is empty.
[[nodiscard]] Result<sqldb::Value> scalarWithPrefix(core::App& app, const sqldb::SelectQuery& query,
                                                    std::string_view prefix, const sqldb::Params& prefixParams);

// hasAuthManageAccess for a query that runs behind such a prefix.
[[nodiscard]] bool hasAuthManageAccessWithPrefix(core::App& app, const core::RequestInfo& info,
                                                 const core::CollectionConstPtr& collection, sqldb::SelectQuery query,
                                                 std::string_view prefix, const sqldb::Params& prefixParams);

// The uploads of an update, written to the record's storage directory
// before its write transaction begins, so that no file is written while
// the transaction holds the database; the record's save finds them
// stored and does not write them again.
struct StoredUploads {
  std::string dir;  // "<collection id>/<record id>"
  std::vector<std::string> names;
};

// Writes every upload and replaces it by a copy that says where it is; on
// a failure removes what it wrote and fails.
[[nodiscard]] Result<StoredUploads> storeUploadsAhead(core::App& app, const core::Collection& collection,
                                                      std::string_view recordId, UploadedFiles& uploads);
// Removes the stored uploads, and their directory when that is left
// empty; failures are logged.
void removeStoredUploads(core::App& app, const StoredUploads& stored);
// Registers with the transaction of `tx` the removal of the stored uploads
// for when it does not commit: an update that is refused, fails or is
// rolled back with its batch keeps none of them.
void removeStoredUploadsOnRollback(core::App& tx, StoredUploads stored);

// The collection as the request hook events carry it. The events hold a
// mutable pointer while the cache hands out shared read-only values; the
// hooks see the cached collection itself, as every other reader does, and
// must treat it as read-only.
[[nodiscard]] core::CollectionPtr hookCollection(const core::CollectionConstPtr& collection);

}  // namespace qs::apis::records_detail
