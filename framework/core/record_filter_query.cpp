// Record finders by filter, and the access check of one record.

#include "framework/core/base_app.h"
#include "framework/core/record_field_resolver.h"
#include "framework/tools/search/filter.h"
#include "framework/tools/search/sort.h"

namespace qs::core {

// The filter and the sort terms share one resolver, and UpdateQuery passes what they needed on to
// the query, so it has to run after both are built and before All(). An empty filter adds no
// condition, and an empty sort adds no order.
Result<std::vector<RecordPtr>> BaseApp::FindRecordsByFilter(const CollectionConstPtr& collection,
                                                            std::string_view filter, std::string_view sort,
                                                            int64_t limit, int64_t offset,
                                                            const std::vector<sqldb::Params>& params) {
  if (!collection) return fail("missing collection");
  QS_ASSIGN_OR_RETURN(auto q, RecordQuery(collection));

  // Server-side code wrote the filter: hidden fields may be used, and there
  // is no request.
  auto resolver = NewRecordFieldResolver(*this, collection, nullptr, true);

  if (!filter.empty()) {
    auto expr = search::FilterData(std::string(filter))
                    .BuildExprWithLimit(resolver, search::kDefaultMaxFilterExpressions, params);
    if (!expr) return fail(Error::wrap("invalid filter expression", expr.error()));
    q.AndWhere(*expr);
  }

  if (!sort.empty()) {
    for (const auto& field : search::ParseSortFromString(sort)) {
      QS_ASSIGN_OR_RETURN(auto order, field.BuildExpr(resolver));
      if (!order.empty()) q.AndOrderBy({std::move(order)});
    }
  }

  QS_TRY(resolver.UpdateQuery(q));

  // Zero or a negative number means unset: limit 0 with offset 0 returns every match.
  if (offset > 0) q.Offset(offset);
  if (limit > 0) q.Limit(limit);

  QS_ASSIGN_OR_RETURN(auto rows, q.All());
  return newRecordsFromRows(collection, rows);
}

// Asks for one row without a sort, so which of several matches comes back is up to the database.
// An empty result becomes ErrNoRows, which callers can tell from a failed query.
Result<RecordPtr> BaseApp::FindFirstRecordByFilter(const CollectionConstPtr& collection, std::string_view filter,
                                                   const std::vector<sqldb::Params>& params) {
  QS_ASSIGN_OR_RETURN(auto records, FindRecordsByFilter(collection, filter, "", 1, 0, params));
  if (records.empty()) return fail(sqldb::ErrNoRows);
  return records.front();
}

// A missing rule admits superusers only, an empty one admits everyone, and any other must match
// the record's row. The null check has to precede the dereference.
Result<bool> BaseApp::CanAccessRecord(const Record& record, const RequestInfo& info,
                                      const std::optional<std::string>& rule) {
  if (info.HasSuperuserAuth()) return true;
  if (!rule) return false;
  if (rule->empty()) return true;

  const CollectionConstPtr& collection = record.Collection();
  QS_ASSIGN_OR_RETURN(auto q, RecordQuery(collection));
  // The rule is tested against the stored row with this id, so unsaved changes in the record don't
  // count.
  q.Select({"(1)"}).AndWhere(sqldb::HashExp({{collection->Name + ".id", record.Id}}));

  // The rule belongs to the collection's definition: trusted text.
  auto resolver = NewRecordFieldResolver(*this, collection, &info, true);
  QS_ASSIGN_OR_RETURN(auto expr,
                      search::FilterData(*rule).BuildExprWithLimit(resolver, search::kDefaultMaxFilterExpressions));
  QS_TRY(resolver.UpdateQuery(q));
  q.AndWhere(expr).Limit(1);

  auto value = q.Scalar();
  if (!value) {
    // No row means the rule didn't match, which is an answer; other errors go to the caller.
    if (is(value.error(), sqldb::ErrNoRows)) return false;
    return fail(value.error());
  }
  return value->toInt() > 0;
}

}  // namespace qs::core
