// The reading half of the records gateway: the policy check that starts
// every gateway request, list and view, the projection of records into
// answers, and the checks that keep a worker to the apps on its own box.

#include "framework/core/app.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/sqldb/value.h"
#include "internal/control/app_slots.h"
#include "internal/control/gateway.h"
#include "internal/control/product_reply.h"
#include "internal/control/tavixd_service.h"

namespace tavix::control {

namespace gateway_detail {

using qs::sqldb::Value;

// Answers list and view requests, and holds the checks that the other handlers share. A request
// first passes tavixdPolicy, which fills the target; a worker must then show its tie to the app or
// owner, and the records leave through projectTavixdRecord with the fields chosen for the caller.
// The checks that return bool follow one contract: on false the refusal already stands in
// `written`, and the caller returns it without answering again. List checks the worker before it
// queries, from the slug in the filter, while view must load the record first to learn its slug
// and owner.
const std::vector<std::string>& workerUserFields() {
  static const std::vector<std::string> fields{
      "id",           "role",          "planTier",          "appTierCapacity", "planBillingState",
      "planCancelAtPeriodEnd", "planPeriodEnd", "planGraceEndsAt", "planLastStripeSyncAt", "appSelectionDueAt",
      "appTierSelectionDueAt", "builderTierBilling"};
  return fields;
}

// Stands in for the policy's readFields when a worker reads placements through the gateway;
// projectPlacement does not use it.
const std::vector<std::string>& workerPlacementFields() {
  static const std::vector<std::string> fields{"id",   "slug",   "boxId",           "owner",  "status",
                                               "tier", "weight", "billingSelected", "created"};
  return fields;
}

// Only the coarse gate by collection and method. Which app or owner the worker may touch is
// checked later, in the handlers; a method not named here is refused.
bool workerMayUse(std::string_view collection, std::string_view method) {
  if (method == "GET") return collection == "users" || collection == "placements" || collection == "custom_domains";
  if (method == "POST" || method == "PATCH" || method == "DELETE") return collection == "custom_domains";
  return false;
}

}  // namespace gateway_detail

bool tavixdWorker(const qs::core::RequestEvent& e) { return e.Auth && e.Auth->GetString("scope") == "worker"; }

// The target is complete only when this returns true: the collection is set last, after the policy
// and the scope have passed.
bool tavixdPolicy(qs::core::RequestEvent& e, TavixdTarget& target, qs::Status& written) {
  target.name = e.Request->PathValue("collection");
  target.policy = tavixdCollectionPolicy(target.name);
  if (!target.policy) {
    written = writeProductError(e, 403, "collection-forbidden", "collection is not available to tavixd");
    return false;
  }
  // A request without an auth record gets an empty scope, which matches neither role and ends in
  // the 403.
  const std::string scope = e.Auth ? e.Auth->GetString("scope") : std::string();
  // The router passes here with any method; what it may create, update or delete is left to the
  // policy's field lists and canDelete.
  if (scope != "router" && !(scope == "worker" && gateway_detail::workerMayUse(target.name, e.Request->Method))) {
    written = writeProductError(e, 403, "scope-forbidden", "this tavixd service role cannot perform that operation");
    return false;
  }
  auto collection = e.App->FindCachedCollectionByNameOrId(target.name);
  if (!collection) {
    written = writeProductError(e, 503, "collection-unavailable", "control collection is unavailable");
    return false;
  }
  target.collection = *collection;
  return true;
}

// Workers get narrower lists for users and placements only; their custom_domains reads fall
// through to the policy's fields.
std::vector<std::string> tavixdProjectionFields(const qs::core::RequestEvent& e, std::string_view collection,
                                                const TavixdCollectionPolicy& policy) {
  if (tavixdWorker(e)) {
    if (collection == "users") return gateway_detail::workerUserFields();
    if (collection == "placements") return gateway_detail::workerPlacementFields();
  }
  return policy.readFields;
}

// The field list decides the shape of the answer: a name the record lacks still appears, with an
// empty value.
qs::Any projectTavixdRecord(const qs::core::Record& record, const std::vector<std::string>& fields) {
  // Read once, so both access checks below judge the record at the same instant.
  const auto now = Clock::now();
  const qs::Any::Map data = record.FieldsData();
  qs::Any::Map out;
  for (const auto& name : fields) {
    if (name == "id") {
      out[name] = qs::Any(record.Id);
      continue;
    }
    auto it = data.find(name);
    if (it == data.end()) {
      out[name] = qs::Any();
    } else if (name == "quotaRelay" &&
               !controlAddOnAccessAllowed(record, "quotaRelay", "relayBillingManaged", "relayLastStripeSyncAt", now)) {
      // Only the answer is masked, the record keeps its value: a stored quota of 5 is shown as 0
      // while access is not allowed.
      out[name] = qs::Any(int64_t{0});
    } else if (name == "quotaTestEnv" && !controlTestEnvAccessAllowed(record, now)) {
      out[name] = qs::Any(false);
    } else {
      out[name] = it->second;
    }
  }
  return qs::Any(std::move(out));
}

// Takes the policy's full read fields whoever asks, and needs "placements" to be in the policy
// table, as the pointer is used untested.
qs::Any projectPlacement(const qs::core::Record& slot) {
  return projectTavixdRecord(slot, tavixdCollectionPolicy("placements")->readFields);
}

bool requireTavixdWorkerOwner(qs::core::RequestEvent& e, std::string_view owner, qs::Status& written) {
  using gateway_detail::Value;
  // The box comes from the caller's auth record, not from the request, so a worker cannot name
  // another box.
  const std::string boxId = e.Auth ? e.Auth->GetString("boxId") : std::string();
  bool bound = false;
  if (!boxId.empty() && !owner.empty()) {
    auto placements = e.App->FindCachedCollectionByNameOrId("placements");
    // One matching placement is enough. If the collection or a matching record cannot be had,
    // bound stays false and the request is refused.
    bound = placements &&
            e.App->FindFirstRecordByFilter(
                *placements,
                "owner = {:owner} && boxId = {:boxId} && (status = 'active' || status = 'migrating' || status = 'reserved')",
                {{{"owner", Value(std::string(owner))}, {"boxId", Value(boxId)}}});
  }
  if (bound) return true;
  written = writeProductError(e, 403, "box-scope-forbidden", "worker identity is not bound to this owner");
  return false;
}

qs::Status tavixdListRecords(qs::core::RequestEvent& e) {
  TavixdTarget target;
  qs::Status written;
  if (!tavixdPolicy(e, target, written)) return written;
  auto query = parseTavixdListQuery(e.Request->Query(), *target.policy);
  if (!query) return writeProductError(e, 400, "invalid-query", query.error().message());
  // Only a non-empty "=" term on slug counts here. As terms are joined by "and", that slug then
  // narrows the whole list to the app that was checked.
  if (tavixdWorker(e)) {
    if (target.name == "users") return writeProductError(e, 403, "box-scope-forbidden", "workers cannot enumerate users");
    const std::string slug = tavixdQueryFilterValue(*query, "slug");
    if (slug.empty()) return writeProductError(e, 403, "box-scope-forbidden", "worker reads require an app slug");
    if (!requireTavixdWorkerPlacement(e, slug, "", written)) return written;
  }
  // The offset is fixed at 0, so the answer is the first page, which is why "page" below is the
  // constant 1.
  auto records = e.App->FindRecordsByFilter(target.collection, query->filter, query->sort, query->perPage, 0,
                                            {query->params});
  if (!records) return writeProductError(e, 502, "query-failed", "control query failed");
  std::vector<qs::sqldb::ExprPtr> countTerms;
  // Without a filter no term is added, and the count covers the whole collection.
  if (!query->countWhere.empty()) countTerms.push_back(qs::sqldb::NewExp(query->countWhere, query->params));
  auto total = e.App->CountRecords(target.collection, countTerms);
  if (!total) return writeProductError(e, 502, "query-failed", "control count failed");
  const int64_t totalItems = *total;
  const auto fields = tavixdProjectionFields(e, target.name, *target.policy);
  qs::Any::List items;
  for (const auto& record : *records) items.push_back(projectTavixdRecord(*record, fields));
  // Rounds up: 101 items at 50 a page give (101 + 49) / 50 = 3. perPage is at least 1 when the
  // query sets it, otherwise it is the policy's maxList.
  const int64_t totalPages = totalItems == 0 ? 0 : (totalItems + query->perPage - 1) / query->perPage;
  return e.JSON(200, qs::Any(qs::Any::Map{{"items", qs::Any(std::move(items))},
                                          {"page", qs::Any(int64_t{1})},
                                          {"perPage", qs::Any(query->perPage)},
                                          {"totalItems", qs::Any(totalItems)},
                                          {"totalPages", qs::Any(totalPages)}}));
}

qs::Status tavixdViewRecord(qs::core::RequestEvent& e) {
  TavixdTarget target;
  qs::Status written;
  if (!tavixdPolicy(e, target, written)) return written;
  auto record = e.App->FindRecordById(target.collection, e.Request->PathValue("id"));
  if (!record) return writeProductError(e, 404, "record-not-found", "record not found");
  if (tavixdWorker(e)) {
    // Refused whatever the record holds; a worker reads placements through the list, by slug.
    if (target.name == "placements") {
      return writeProductError(e, 403, "box-scope-forbidden", "workers cannot view placements by id");
    }
    // Both slug and owner come from the stored record, where the list has only a slug to check.
    if (target.name == "custom_domains" &&
        !requireTavixdWorkerPlacement(e, (*record)->GetString("slug"), (*record)->GetString("owner"), written)) {
      return written;
    }
    // For a user record the owner to test is the record's own id.
    if (target.name == "users" && !requireTavixdWorkerOwner(e, (*record)->Id, written)) return written;
  }
  return e.JSON(200, projectTavixdRecord(**record, tavixdProjectionFields(e, target.name, *target.policy)));
}

}  // namespace tavix::control
