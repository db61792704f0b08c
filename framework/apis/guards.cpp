/*
 * Builds middlewares that either pass a request on with Next or return an API error, which ends
 * the chain before the handler. The guards by collection name share requireAuth, which answers 401
 * for a missing auth record before it looks at the collection and answers 403. The same-collection
 * guard keeps that order but looks its collection up per request, and the log marker only sets a
 * request value.
 */
#include "framework/apis/guards.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "framework/core/app.h"

namespace qs::apis {

namespace {

Status requireAuth(core::RequestEvent& e, const std::vector<std::string>& allowed) {
  if (!e.Auth) return fail(e.UnauthorizedError(kMissingAuthMessage));
  // An empty list accepts a record of any collection.
  if (!allowed.empty()) {
    const std::string& name = e.Auth->Collection()->Name;
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return fail(e.ForbiddenError("The authorized record is not allowed to perform this action."));
    }
  }
  return e.Next();
}

}  // namespace

Middleware RequireAuth(std::vector<std::string> collectionNames) {
  // The list moves into the closure, which reads it on each request long after this function has
  // returned.
  return Middleware{[names = std::move(collectionNames)](core::RequestEvent& e) { return requireAuth(e, names); },
                    std::string(kRequireAuthMiddlewareId), 0};
}

Middleware RequireSuperuserAuth() {
  return Middleware{[](core::RequestEvent& e) { return requireAuth(e, {core::kSuperusersCollectionName}); },
                    std::string(kRequireSuperuserAuthMiddlewareId), 0};
}

Middleware RequireSameCollectionContextAuth(std::string collectionPathParam) {
  if (collectionPathParam.empty()) collectionPathParam = "collection";
  return Middleware{[param = std::move(collectionPathParam)](core::RequestEvent& e) -> Status {
                      if (!e.Auth) return fail(e.UnauthorizedError(kMissingAuthMessage));
                      const std::string nameOrId = e.Request->PathValue(param);
                      std::string name = nameOrId;
                      auto collection = e.App->FindCachedCollectionByNameOrId(nameOrId);
                      if (collection && *collection) {
                        // Ids are compared because the path value may be either a name or an id.
                        if ((*collection)->Id == e.Auth->Collection()->Id) return e.Next();
                        // The refusal gives the collection's name even when the path held its id;
                        // a value that matches no collection is repeated as it came.
                        name = (*collection)->Name;
                      }
                      return fail(e.ForbiddenError(
                          fmt::format("The request requires auth record from {} collection.", name)));
                    },
                    std::string(kRequireSameCollectionContextAuthMiddlewareId), 0};
}

Middleware SkipSuccessActivityLog() {
  return Middleware{[](core::RequestEvent& e) {
                      e.Set(kRequestValueSkipSuccessActivityLog, Any(true));
                      return e.Next();
                    },
                    std::string(kSkipSuccessActivityLogMiddlewareId), 0};
}

}  // namespace qs::apis
