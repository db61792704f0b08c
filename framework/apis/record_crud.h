#pragma once

// The record API: list, view, create, update and delete of a collection's
// records under its access rules, at /api/collections/{collection}/records.
// The write handlers are made by factories, so that batch sub-requests and
// internal requests run the same logic and collect the records they wrote.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/apis/middleware_ids.h"
#include "framework/tools/router/event.h"
#include "framework/core/collection.h"
#include "framework/core/events.h"
#include "framework/core/record.h"
#include "framework/core/request_info.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/filesystem/file.h"
#include "framework/tools/router/router.h"

namespace qs::sqldb {
class SelectQuery;
}

namespace qs::apis {

using ApiRouterGroup = router::RouterGroup<core::RequestEvent>;

// Receives the created, updated or deleted record once the write and its
// answer succeeded.
using RecordFinalizer = std::function<Status(const core::RecordPtr& record)>;

// Binds, under the group "/collections/{collection}/records" of `api`
// (which leaves out the global rate limit: each handler checks its
// collection's own labels), GET "" (list), GET "/{id}" (view), POST ""
// (create), PATCH "/{id}" (update) and DELETE "/{id}" (delete). Create and
// update replace the global body limit with the collection's own.
void bindRecordCrudApi(const core::AppPtr& app, ApiRouterGroup& api);

// The read handlers.
[[nodiscard]] Status recordsList(core::RequestEvent& e);
[[nodiscard]] Status recordView(core::RequestEvent& e);

// The write handler factories. With `waitForTx` set and the event's app
// bound to a transaction, the success answer is written only once that
// transaction has committed. `optFinalizer`, when given, receives the
// record exactly once after success (also when a request hook ended the
// chain early without error); its failure answers 500 unless it carries
// an API error of its own.
[[nodiscard]] RouteAction recordCreate(bool waitForTx, RecordFinalizer optFinalizer);
[[nodiscard]] RouteAction recordUpdate(bool waitForTx, RecordFinalizer optFinalizer);
[[nodiscard]] RouteAction recordDelete(bool waitForTx, RecordFinalizer optFinalizer);

// The body limit of create and update (id qsBodyLimit, so it takes the
// default limit's place): 32 MiB plus, except for views, what the
// collection's fields may carry (editor, JSON and file fields). The
// collection named by the path value "collection" must exist (404
// "Missing or invalid collection context.").
[[nodiscard]] Middleware dynamicCollectionBodyLimit();
[[nodiscard]] int64_t collectionBodyLimit(const core::Collection& collection);

// The uploaded files of the collection's file fields by form key (the
// field name, "+name" and "name+"); none for a request that is not
// multipart.
using UploadedFiles = std::map<std::string, std::vector<filesystem::FilePtr>, std::less<>>;
[[nodiscard]] Result<UploadedFiles> extractUploadedFiles(core::RequestEvent& e, const core::Collection& collection);

// The submitted data for `record`: the request body with its modifier keys
// resolved against the record's current values, the uploaded files after
// the kept names of their key, and, unless the requester is a superuser,
// without the collection's hidden fields (an auth collection's "password"
// stays).
[[nodiscard]] Result<Any::Map> recordDataFromRequest(core::RequestEvent& e, const core::Record& record);
// The same with the uploaded files already extracted.
[[nodiscard]] Result<Any::Map> recordDataFromRequest(core::RequestEvent& e, const core::Record& record,
                                                     const UploadedFiles& uploads);

// Whether the requester satisfies the auth collection's manage rule for
// the one record `query` selects. False for other collections, a manage
// rule that is absent or empty, a guest, or a rule that does not compile
// (logged).
[[nodiscard]] bool hasAuthManageAccess(core::App& app, const core::RequestInfo& info,
                                       const core::CollectionConstPtr& collection, sqldb::SelectQuery query);

// Delays the answer of `e` by a random whole number of milliseconds below
// `softMaxMs` (the full time when no random number can be had): the
// connection holds the response back, so no thread waits; where the
// writer cannot, the calling thread sleeps.
void randomizedThrottle(router::Event& e, int64_t softMaxMs);

}  // namespace qs::apis
