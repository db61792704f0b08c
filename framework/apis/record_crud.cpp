/*
 * Binds the record routes and holds the steps their handlers share. openRecordRequest runs first
 * and turns a request into a collection, an id and the requester's info, or an error. It checks
 * only whether the action has a rule; the rule's text takes effect later, when applyRecordRule
 * compiles it into the query, so a record it excludes is simply not among the rows.
 * findRecordByIdWithRule builds on this for a single record and can hand back what it read.
 */
#include "framework/apis/record_crud.h"

#include <vector>

#include "framework/apis/client_search_gate.h"
#include "framework/apis/rate_limit.h"
#include "framework/apis/record_crud_detail.h"
#include "framework/apis/response_helpers.h"
#include "framework/core/app.h"
#include "framework/core/record_field_resolver.h"
#include "framework/tools/search/filter.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/expression.h"

namespace qs::apis {

void bindRecordCrudApi(const core::AppPtr& /*app*/, ApiRouterGroup& api) {
  auto& records = api.Group("/collections/{collection}/records");
  // Each handler checks its collection's own rate-limit labels instead.
  records.Unbind(kRateLimitMiddlewareId);
  records.GET("", recordsList);
  records.GET("/{id}", recordView);
  // The plain routes have nobody collecting the written records, so they pass no finalizer.
  records.POST("", recordCreate(true, nullptr)).Bind(dynamicCollectionBodyLimit());
  records.PATCH("/{id}", recordUpdate(true, nullptr)).Bind(dynamicCollectionBodyLimit());
  records.DELETE("/{id}", recordDelete(true, nullptr));
}

namespace records_detail {

namespace {

// The rate-limit labels of each action, made once.
const std::vector<std::string>& rateLimitLabelsOf(RecordAction action) {
  // Static, so the references returned below stay valid after the call; the language makes their
  // first initialization safe between threads.
  static const std::vector<std::string> kList{"list"}, kView{"view"}, kCreate{"create"}, kUpdate{"update"},
      kDelete{"delete"};
  switch (action) {
    case RecordAction::List: return kList;
    case RecordAction::View: return kView;
    case RecordAction::Create: return kCreate;
    case RecordAction::Update: return kUpdate;
    case RecordAction::Delete: break;
  }
  return kDelete;
}

}  // namespace

// The reference points into `collection`, which must outlive its use.
const std::optional<std::string>& ruleOf(const core::Collection& collection, RecordAction action) {
  switch (action) {
    case RecordAction::List: return collection.ListRule;
    case RecordAction::View: return collection.ViewRule;
    case RecordAction::Create: return collection.CreateRule;
    case RecordAction::Update: return collection.UpdateRule;
    case RecordAction::Delete: break;
  }
  return collection.DeleteRule;
}

Result<RecordRequest> openRecordRequest(core::RequestEvent& e, RecordAction action) {
  RecordRequest out;
  QS_ASSIGN_OR_RETURN(out.collection, pathCollectionOr404(e, "collection", "Missing collection context."));

  const bool writes = action == RecordAction::Create || action == RecordAction::Update ||
                      action == RecordAction::Delete;
  if (writes && out.collection->IsView()) return fail(e.BadRequestError("Unsupported collection type."));

  // Runs before the request info is built and before any rule is looked at, so a request over the
  // limit ends here.
  QS_TRY(checkCollectionRateLimit(e, *out.collection, rateLimitLabelsOf(action)));

  if (action != RecordAction::List && action != RecordAction::Create) {
    out.id = e.Request->PathValue("id");
    if (out.id.empty()) return fail(e.NotFoundError(""));
  }

  auto info = e.RequestInfo();
  if (!info) return fail(firstApiError({info.error(), e.BadRequestError("", info.error())}));
  out.info = std::move(*info);
  out.superuser = out.info->HasSuperuserAuth();

  // Tests whether the rule is set, not its text: a ListRule of "" lets a guest pass, while nullopt
  // answers 403.
  if (!ruleOf(*out.collection, action) && !out.superuser) {
    return fail(e.ForbiddenError("Only superusers can perform this action."));
  }
  return out;
}

Status applyRecordRule(core::App& app, sqldb::SelectQuery& query, const core::CollectionConstPtr& collection,
                       const core::RequestInfo& info, const std::optional<std::string>& rule, JoinedTables* joined) {
  // Returns without touching `joined`, so a caller that reads it must set it beforehand. Past this
  // line `rule` is known to be set and can be dereferenced.
  if (!recordRuleApplies(info, rule)) return ok();
  auto resolver = core::NewRecordFieldResolver(app, collection, &info, true);
  QS_ASSIGN_OR_RETURN(auto expr, search::FilterData(*rule).BuildExprWithLimit(resolver, kRuleMaxExpressions));
  query.AndWhere(std::move(expr));
  // Must follow the compilation above, during which the resolver learns which joins the expression
  // needs; without them the condition could name tables the query lacks.
  QS_TRY(resolver.UpdateQuery(query));
  if (joined) *joined = resolver.joinedTables();
  return ok();
}

void withClientQueryBudget(sqldb::SelectQuery& query, std::chrono::milliseconds budget) {
  // The budget is captured by value because the hook runs when the query builds a statement, after
  // this function has returned.
  query.WithBuildHook([budget](sqldb::Query& q) { q.WithRunBudget(budget); });
}

bool ranOutOfBudget(const Error& err) { return is(err, ErrDeadlineExceeded); }

Error ruleTooExpensiveError(core::RequestEvent& e, const Error& err) {
  // No read connection (or no turn of the costly ones) came in time: the
  // server is busy, the request itself may be fine.
  if (is(err, sqldb::ErrNoFreeConnection)) {
    return e.TooManyRequestsError("Too many costly requests at once, please try again later.", err);
  }
  return e.BadRequestError("The request is too expensive to check against the collection's rules.", err);
}

Result<core::RecordPtr> findRecordByIdWithRule(core::App& app, const core::CollectionConstPtr& collection,
                                               std::string_view id, const core::RequestInfo& info,
                                               const std::optional<std::string>& rule,
                                               std::optional<std::chrono::milliseconds> budget, LookedUpRow* read) {
  // No rule applies: the plain lookup, whose text is kept.
  if (!recordRuleApplies(info, rule)) {
    QS_ASSIGN_OR_RETURN(auto plain, app.RecordByIdQuery(collection, id));
    if (budget) plain.WithRunBudget(*budget);
    QS_ASSIGN_OR_RETURN(auto row, plain.One());
    // `row` is copied, not moved, since the record is still made from it below. The empty table
    // list says that no rule joined anything, unlike nullopt, which means unknown.
    if (read) *read = LookedUpRow{row, std::vector<std::string>{}};
    return core::newRecordFromRow(collection, row);
  }
  QS_ASSIGN_OR_RETURN(auto query, app.RecordQuery(collection));
  // The id is qualified, as in "notes.id", because tables joined by the rule may have an id column
  // too.
  query.AndWhere(sqldb::HashExp({{collection->Name + ".id", std::string(id)}})).Limit(1);
  JoinedTables joined = std::vector<std::string>{};
  QS_TRY(applyRecordRule(app, query, collection, info, rule, &joined));
  if (budget) {
    withClientQueryBudget(query, *budget);
  }
  // A missing id and one the rule hides fail alike here.
  QS_ASSIGN_OR_RETURN(auto row, query.One());
  if (read) *read = LookedUpRow{row, std::move(joined)};
  return core::newRecordFromRow(collection, row);
}

Result<sqldb::Row> storedRecordRow(core::App& app, const core::CollectionConstPtr& collection, std::string_view id) {
  // Applies neither rule nor budget, so access has to be decided elsewhere.
  QS_ASSIGN_OR_RETURN(auto query, app.RecordByIdQuery(collection, id));
  return query.One();
}

core::CollectionPtr hookCollection(const core::CollectionConstPtr& collection) {
  // Shares ownership with the argument; no copy is made.
  return std::const_pointer_cast<core::Collection>(collection);
}

}  // namespace records_detail

}  // namespace qs::apis
