// What a create or update request submits: its body with the field
// modifiers resolved, the uploaded files of the collection's file fields,
// the per-collection body limit, and the manage-rule check that grants an
// auth collection's managers their extra rights.

#include <limits>
#include <string>
#include <utility>

#include "framework/apis/body_limit.h"
#include "framework/apis/record_crud.h"
#include "framework/apis/record_crud_detail.h"
#include "framework/apis/response_helpers.h"
#include "framework/core/app.h"
#include "framework/core/field_file.h"
#include "framework/core/record_field_resolver.h"
#include "framework/tools/list/list.h"
#include "framework/tools/router/request_body.h"
#include "framework/tools/search/filter.h"
#include "framework/tools/sqldb/builder.h"

namespace qs::apis {

namespace records_detail {

namespace {

// Signed overflow is undefined, so the room left below the maximum is compared before anything is
// added. With a = max - 5 and b = 10, a is above max - 10 and the result is max. A b of zero or
// less cannot pass the maximum and skips the check.
int64_t saturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

}  // namespace

}  // namespace records_detail

// Starts from the default and adds what each field with a size calculator asks for: two such
// fields of 5 and 10 bytes give the default plus 15. The sum stops at the largest int64_t instead
// of wrapping to a negative limit.
int64_t collectionBodyLimit(const core::Collection& collection) {
  int64_t limit = kDefaultMaxBodySize;
  if (collection.IsView()) return limit;
  for (const auto& field : collection.Fields) {
    if (const auto* calculator = field->AsMaxBodySizeCalculator()) {
      limit = records_detail::saturatingAdd(limit, calculator->CalculateMaxBodySize());
    }
  }
  return limit;
}

Middleware dynamicCollectionBodyLimit() {
  return Middleware{[](core::RequestEvent& e) -> Status {
                      QS_ASSIGN_OR_RETURN(auto collection, pathCollectionOr404(e, "collection",
                                                                               "Missing or invalid collection context."));
                      // Has to come before Next, so that a later handler reads the body under this
                      // collection's limit. An error here or in the lookup above ends the chain.
                      QS_TRY(applyBodyLimit(e, collectionBodyLimit(*collection)));
                      return e.Next();
                    },
                    std::string(kBodyLimitMiddlewareId), kBodyLimitMiddlewarePriority};
}

// The result is keyed by the form key as submitted, so a plain upload and a modifier upload for
// the same field stay separate entries. Keys without files get no entry.
Result<UploadedFiles> extractUploadedFiles(core::RequestEvent& e, const core::Collection& collection) {
  UploadedFiles out;
  // Only the start is compared because a multipart header goes on with its boundary parameter.
  if (!e.Request->Headers.Get("Content-Type").starts_with("multipart/form-data")) return out;
  for (const auto& field : collection.Fields) {
    if (field->Type() != core::kFieldTypeFile) continue;
    const std::string name = field->GetName();
    // For a file field "docs" this looks for "docs", "+docs" and "docs+".
    for (std::string key : {name, "+" + name, name + "+"}) {
      auto files = e.FindUploadedFiles(key);
      if (!files) {
        // A key nobody uploaded under is normal and skipped; any other error fails the whole
        // extraction.
        if (is(files.error(), router::ErrMissingFile)) continue;
        return fail(files.error());
      }
      if (!files->empty()) out.insert_or_assign(std::move(key), std::move(*files));
    }
  }
  return out;
}

// For callers that have not extracted the uploads themselves; the overload below takes them ready.
Result<Any::Map> recordDataFromRequest(core::RequestEvent& e, const core::Record& record) {
  QS_ASSIGN_OR_RETURN(UploadedFiles uploads, extractUploadedFiles(e, *record.Collection()));
  return recordDataFromRequest(e, record, uploads);
}

Result<Any::Map> recordDataFromRequest(core::RequestEvent& e, const core::Record& record,
                                       const UploadedFiles& uploads) {
  QS_ASSIGN_OR_RETURN(auto info, e.RequestInfo());
  Any::Map data = record.ReplaceModifiers(info->Body);

  if (!uploads.empty()) {
    for (const auto& [key, files] : uploads) {
      Any::List value;
      // A plain key keeps the stored names the body lists under it, in
      // front of the new uploads; a modifier key leaves the merging to the
      // field.
      const bool plainKey = record.Collection()->Fields.GetByName(key) != nullptr;
      // Example: a body listing "a.txt" under "docs" plus an upload under "docs" gives the stored
      // name first, then the new file. A null in the body counts as no names.
      if (auto submitted = info->Body.find(key); plainKey && submitted != info->Body.end() &&
                                                 !submitted->second.isNull()) {
        for (auto& name : list::ToUniqueStringSlice(submitted->second)) value.emplace_back(std::move(name));
      }
      value.reserve(value.size() + files.size());
      for (const auto& file : files) value.push_back(filesystem::fileToAny(file));
      data.insert_or_assign(key, Any(std::move(value)));
    }
    // The uploads may have added modifier keys after the first pass, so the modifiers are resolved
    // again.
    data = record.ReplaceModifiers(data);
  }

  if (info->HasSuperuserAuth()) return data;
  const bool isAuth = record.Collection()->IsAuth();
  for (const auto& field : record.Collection()->Fields) {
    // Hidden fields are dropped silently, not refused. This comes after the modifiers are
    // resolved, since the erase matches the plain field name only.
    if (!field->GetHidden()) continue;
    const std::string name = field->GetName();
    // The password of an auth collection stays in the data even when its field is hidden, so that
    // a client can submit one.
    if (isAuth && name == "password") continue;
    data.erase(name);
  }
  return data;
}

// Folds every error into a refusal, a spent budget included. Code that must tell "too expensive"
// from "not a manager" calls authManageAccessWithPrefix instead.
bool hasAuthManageAccess(core::App& app, const core::RequestInfo& info, const core::CollectionConstPtr& collection,
                         sqldb::SelectQuery query) {
  auto granted = records_detail::authManageAccessWithPrefix(app, info, collection, std::move(query), "", {});
  return granted && *granted;
}

Result<bool> records_detail::authManageAccessWithPrefix(core::App& app, const core::RequestInfo& info,
                                                        const core::CollectionConstPtr& collection,
                                                        sqldb::SelectQuery query, std::string_view prefix,
                                                        const sqldb::Params& prefixParams) {
  // An empty manage rule grants nobody, unlike an empty list rule, which adds no condition to the
  // list.
  if (!collection->IsAuth() || !collection->ManageRule || collection->ManageRule->empty() || !info.Auth) {
    return false;
  }
  auto resolver = core::NewRecordFieldResolver(app, collection, &info, true);
  auto expr = search::FilterData(*collection->ManageRule)
                  .BuildExprWithLimit(resolver, kRuleMaxExpressions);
  if (!expr) {
    app.Logger().Error("Manage rule build expression error",
                       {{"error", expr.error()}, {"collectionId", collection->Id}});
    return false;
  }
  // The rule narrows whatever the caller's query already selects, so that query has to pick out
  // the record in question.
  query.AndWhere(std::move(*expr));
  if (!resolver.UpdateQuery(query)) return false;
  query.Limit(1);
  auto found = query.BuildWithPrefix(prefix, prefixParams).Scalar();
  if (!found) {
    // Only a spent budget travels up as an error; any other failed read denies the extra rights.
    if (records_detail::ranOutOfBudget(found.error())) return fail(found.error());
    return false;
  }
  // The query's first value decides, so the caller has to select something that is positive when a
  // row matches.
  return found->toInt() > 0;
}

}  // namespace qs::apis
