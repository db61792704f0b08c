#pragma once

// Internal to the record API handlers (record_crud*.cpp): the steps every
// record handler opens with, and the rule-filtered record lookup.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// The tables a rule check read besides the record's own values or row
// (empty when it joined nothing); none (nullopt) when what it read is not
// told by table names, so that any write may have changed it.
using JoinedTables = std::optional<std::vector<std::string>>;

// Whether `rule` filters what the request sees: for a non-superuser and a
// rule that is set and not empty.
[[nodiscard]] inline bool recordRuleApplies(const core::RequestInfo& info, const std::optional<std::string>& rule) {
  return !info.HasSuperuserAuth() && rule && !rule->empty();
}

// ANDs `rule` into `query` where it applies (recordRuleApplies), compiled
// over the collection with hidden fields allowed, and adds the resolver's
// joins (whose tables `joined` gets, when given).
[[nodiscard]] Status applyRecordRule(core::App& app, sqldb::SelectQuery& query,
                                     const core::CollectionConstPtr& collection, const core::RequestInfo& info,
                                     const std::optional<std::string>& rule, JoinedTables* joined = nullptr);

// How long a query built from what a client sent may hold its database
// connection, for everyone but superusers: a list's own filter or sort,
// and the rules a write checks while it holds the app's only write
// connection (compiled over the client's @request.body, which may be
// large). A statement still running then is interrupted and its
// connection free again; the wait for a connection does not count.
inline constexpr std::chrono::milliseconds kClientQueryBudget{1000};

// How long such a rule may hold the writer when it is checked inside a
// write transaction: inside a batch's, or again in the request's own when
// something was written since its check on a read connection. Past it the
// check is tried again outside, or the request refused.
inline constexpr std::chrono::milliseconds kWriterCheckBudget{50};

// Gives every statement `query` builds the budget.
void withClientQueryBudget(sqldb::SelectQuery& query, std::chrono::milliseconds budget = kClientQueryBudget);

// Whether a rule check failed because its statement ran out of the client
// budget, and the answer to that (400).
[[nodiscard]] bool ranOutOfBudget(const Error& err);
[[nodiscard]] Error ruleTooExpensiveError(core::RequestEvent& e, const Error& err);

// What a lookup by id read, for a write that must tell later whether it
// still holds: the stored row, and the tables its rule joined.
struct LookedUpRow {
  sqldb::Row row;
  JoinedTables joined = std::vector<std::string>{};
};

// The record with the id, filtered by `rule` as applyRecordRule does;
// sqldb::ErrNoRows when none passes; within `budget` when given. `read`
// (when given) gets the row it was made from.
[[nodiscard]] Result<core::RecordPtr> findRecordByIdWithRule(
    core::App& app, const core::CollectionConstPtr& collection, std::string_view id, const core::RequestInfo& info,
    const std::optional<std::string>& rule, std::optional<std::chrono::milliseconds> budget = std::nullopt,
    LookedUpRow* read = nullptr);

// The stored row of the record with the id as the record queries select it
// (sqldb::ErrNoRows when there is none).
[[nodiscard]] Result<sqldb::Row> storedRecordRow(core::App& app, const core::CollectionConstPtr& collection,
                                                 std::string_view id);

// hasAuthManageAccess for a query that runs behind a statement prefix (a
// WITH clause) with the prefix's own parameters (none when empty), failing
// instead of denying when the query was interrupted (its deadline or
// budget ran out), so that the caller can tell the client why.
[[nodiscard]] Result<bool> authManageAccessWithPrefix(core::App& app, const core::RequestInfo& info,
                                                      const core::CollectionConstPtr& collection,
                                                      sqldb::SelectQuery query, std::string_view prefix,
                                                      const sqldb::Params& prefixParams);

// The uploads of a create or update, written to the record's storage
// directory before its write transaction begins, so that no file is
// written while the transaction holds the database; the record's save
// finds them stored and does not write them again.
struct StoredUploads {
  core::CollectionConstPtr collection;
  std::string recordId;
  std::string dir;  // "<collection id>/<record id>"
  std::vector<std::string> names;
  // Set by the request's final step once its save wrote the record these
  // uploads belong to (shared with the clean-up that runs when the
  // transaction ends, which may be a batch's, after the handler returned).
  std::shared_ptr<bool> saved = std::make_shared<bool>(false);

  // Notes the final step's save of `record`.
  void noteSaved(const core::Record& record) const;
};

// Writes every upload and replaces it by a copy that says where it is; on
// a failure removes what it wrote and fails.
[[nodiscard]] Result<StoredUploads> storeUploadsAhead(core::App& app, const core::CollectionConstPtr& collection,
                                                      std::string_view recordId, UploadedFiles& uploads);

// The uploads a create or update stored ahead, while the request holds
// them: they go again when the request ends before its write transaction
// took their clean-up over (it was refused, or failed before the
// transaction began). Failures to remove them are logged.
class HeldUploads {
 public:
  // `app` is the request's own app, which outlives the request.
  HeldUploads(core::App& app, StoredUploads stored) : app_(app), stored_(std::move(stored)) {}
  ~HeldUploads();
  HeldUploads(const HeldUploads&) = delete;
  HeldUploads& operator=(const HeldUploads&) = delete;

  [[nodiscard]] const StoredUploads& stored() const { return stored_; }

  // Registers with the transaction of `tx` the clean-up of the uploads
  // for when it ends: when it does not commit (a refused or failed
  // request, or its batch rolled back) they all go, unless its commit was
  // made and only its sync failed; when it commits
  // without the final step's save (a request hook ended the chain without
  // error), those the stored record does not list go.
  void handOver(core::App& tx);

 private:
  core::App& app_;
  StoredUploads stored_;
  bool handedOver_ = false;
};

// The collection as the request hook events carry it. The events hold a
// mutable pointer while the cache hands out shared read-only values; the
// hooks see the cached collection itself, as every other reader does, and
// must treat it as read-only.
[[nodiscard]] core::CollectionPtr hookCollection(const core::CollectionConstPtr& collection);

}  // namespace qs::apis::records_detail
