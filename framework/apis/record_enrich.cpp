/*
 * Runs the enrich hooks over a request's records and, at the innermost point of the hook chain,
 * sets visibility flags and loads the relations named in the query. Loading goes through the hooks
 * again: the callback given to ExpandRecords queries the related collection under its view rule,
 * then triggers the chain for the rows it got, using a cloned request info that carries the expand
 * context. Flags of the main records are set before their relations are loaded. A failed default
 * enrichment comes back to EnrichRecords, which picks between an error answer and a log entry.
 */
#include "framework/apis/record_enrich.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "framework/apis/record_crud_detail.h"
#include "framework/core/app.h"
#include "framework/core/record_expand.h"
#include "framework/core/record_field_resolver.h"
#include "framework/tools/router/api_error.h"
#include "framework/tools/search/filter.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::apis {

namespace {

// Splits the first "expand" value at the commas; further values of a repeated parameter are not
// read. Pieces are neither trimmed nor dropped when empty, so "a,,b" gives "a", "" and "b".
std::vector<std::string> expandPathsOf(const router::Request& request) {
  std::vector<std::string> paths;
  const auto& query = request.Query();
  auto it = query.find("expand");
  if (it == query.end() || it->second.empty() || it->second.front().empty()) return paths;
  std::string_view rest = it->second.front();
  while (true) {
    const size_t comma = rest.find(',');
    // Without a comma the count is npos and substr takes all that remains, so the last piece is
    // stored before the loop ends: "owner,tag" gives "owner", then "tag".
    paths.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return paths;
}

// The related records of one expansion step that the expanding request may
// view, enriched for it.
Result<std::vector<core::RecordPtr>> fetchExpandable(const core::AppPtr& app,
                                                     const std::shared_ptr<core::RequestInfo>& expandInfo,
                                                     const core::CollectionConstPtr& collection,
                                                     const std::vector<std::string>& ids) {
  QS_ASSIGN_OR_RETURN(auto query, app->RecordQuery(collection));
  query.AndWhere(sqldb::In(collection->Name + ".id", std::vector<sqldb::Value>(ids.begin(), ids.end())));
  // The view rule has three states: unset refuses everyone but superusers, empty lets every
  // requester through, and text becomes a condition on the query. Records that fail the condition
  // are just absent from the rows, while an unset rule fails the whole step.
  if (!expandInfo->HasSuperuserAuth()) {
    if (!collection->ViewRule) {
      return fail(fmt::format("only superusers can view collection {} records", textfmt::quote(collection->Name)));
    }
    if (!collection->ViewRule->empty()) {
      auto resolver = core::NewRecordFieldResolver(*app, collection, expandInfo.get(), true);
      QS_ASSIGN_OR_RETURN(auto expr, search::FilterData(*collection->ViewRule)
                                         .BuildExprWithLimit(resolver, kRuleMaxExpressions));
      query.AndWhere(expr);
      QS_TRY(resolver.UpdateQuery(query));
    }
  }
  QS_ASSIGN_OR_RETURN(auto rows, query.All());
  QS_ASSIGN_OR_RETURN(auto records, core::newRecordsFromRows(collection, rows));

  // A hook error fails this expansion step, but a flag error is only logged and the records are
  // still returned. The finalizer resolves flags and nothing more, so it starts no expansion of
  // its own.
  QS_TRY(triggerRecordEnrichHooks(app, expandInfo, records, [&]() -> Status {
    if (auto st = autoResolveRecordsFlags(*app, records, *expandInfo); !st) {
      app->Logger().Warn("Failed to apply autoResolveRecordsFlags for the expanded records", {{"error", st.error()}});
    }
    return ok();
  }));
  return records;
}

}  // namespace

Status EnrichRecord(core::RequestEvent& e, const core::RecordPtr& record) {
  return EnrichRecords(e, std::vector<core::RecordPtr>{record});
}

Status EnrichRecords(core::RequestEvent& e, const std::vector<core::RecordPtr>& records) {
  if (records.empty()) return ok();
  QS_ASSIGN_OR_RETURN(auto info, e.RequestInfo());
  const core::AppPtr app = e.App;
  return triggerRecordEnrichHooks(app, info, records, [&]() -> Status {
    // As the finalizer this runs once for the whole list, after the last record's handlers have
    // called Next, not once per record.
    if (auto st = defaultEnrichRecords(app, info, records, expandPathsOf(*e.Request)); !st) {
      // A read can be asked again with fewer paths; answering a saved
      // write with an error would tell its client it was not made.
      const bool read = e.Request->Method == "GET" || e.Request->Method == "HEAD";
      if (read && is(st.error(), core::ErrTooManyExpandedRecords)) {
        return fail(e.BadRequestError(core::expandBoundMessage(st.error()), st.error()));
      }
      app->Logger().Warn("failed to apply default enriching", {{"error", st.error()}});
    }
    return ok();
  });
}

Status triggerRecordEnrichHooks(const core::AppPtr& app, const std::shared_ptr<core::RequestInfo>& info,
                                const std::vector<core::RecordPtr>& records,
                                const std::function<Status()>& finalizer) {
  if (records.empty()) return ok();
  core::RecordEnrichEvent event;
  event.App = app;
  event.RequestInfo = info;

  // Each record's chain triggers the next one's from its closing step, so
  // a handler that stops a chain stops everything after it.
  std::function<Status(size_t)> enrichFrom = [&](size_t index) -> Status {
    event.Record = records[index];
    // For records A and B the order is: A's handlers up to Next, B's handlers up to Next, the
    // finalizer, the rest of B's handlers, the rest of A's. The index is captured by value because
    // each level needs its own.
    return app->OnRecordEnrich().Trigger(event, [&, index](core::RecordEnrichEvent&) -> Status {
      if (index + 1 < records.size()) {
        Status st = enrichFrom(index + 1);
        // The nested chain left the shared event on a later record. Putting this record back lets
        // the code after a handler's Next see the record it started with.
        event.App = app;
        event.Record = records[index];
        return st;
      }
      return finalizer ? finalizer() : ok();
    });
  };
  return enrichFrom(0);
}

Status defaultEnrichRecords(const core::AppPtr& app, const std::shared_ptr<core::RequestInfo>& info,
                            const std::vector<core::RecordPtr>& records, const std::vector<std::string>& expands) {
  // A failure here returns before any relation is loaded.
  if (auto st = autoResolveRecordsFlags(*app, records, *info); !st) {
    return fail(Error::wrap("failed to resolve records flags", st.error()));
  }
  if (expands.empty()) return ok();

  // The context is changed on a clone because the outer hook event holds the original info, and
  // its handlers would otherwise read the expand context after their Next returns.
  std::shared_ptr<core::RequestInfo> expandInfo = info->Clone();
  expandInfo->Context = core::kRequestInfoContextExpand;
  const auto failures = app->ExpandRecords(
      records, expands,
      [&](const core::CollectionConstPtr& collection, const std::vector<std::string>& ids) {
        return fetchExpandable(app, expandInfo, collection, ids);
      });
  if (failures.empty()) return ok();

  std::vector<Error> errs;
  errs.reserve(failures.size());
  for (const auto& [path, err] : failures) {
    // The text names the path, while err stays attached as the cause so that EnrichRecords can
    // still recognize core::ErrTooManyExpandedRecords with is().
    errs.push_back(Error::wrapWithText(fmt::format("failed to expand {}: {}", textfmt::quote(path), err.message()), err));
  }
  return fail(Error::wrap("failed to expand records", *Error::join(errs)));
}

Status autoResolveRecordsFlags(core::App& app, const std::vector<core::RecordPtr>& records,
                               const core::RequestInfo& info) {
  if (records.empty()) return ok();
  const core::CollectionConstPtr& collection = records.front()->Collection();

  if (info.HasSuperuserAuth()) {
    const std::vector<std::string> names = collection->Fields.FieldNames();
    for (const auto& record : records) {
      record->Unhide(names);
      record->IgnoreEmailVisibility(true);
    }
    // Nothing below could show more.
    return ok();
  }

  if (!collection->IsAuth()) return ok();

  if (info.Auth) {
    for (const auto& record : records) {
      // An id identifies a record only within its collection, so a requester from another auth
      // collection with an equal id must not pass as the owner.
      if (record->Id == info.Auth->Id && record->Collection()->Id == info.Auth->Collection()->Id) {
        record->IgnoreEmailVisibility(true);
      }
    }
  }

  // An unset and an empty manage rule both grant nothing here, unlike the view rule, where empty
  // admits everyone.
  if (!collection->ManageRule || collection->ManageRule->empty()) return ok();

  std::vector<sqldb::Value> ids;
  ids.reserve(records.size());
  for (const auto& record : records) ids.emplace_back(record->Id);

  QS_ASSIGN_OR_RETURN(auto query, app.RecordQuery(collection));
  // One query checks the rule for the whole list and returns the ids that pass. The column carries
  // the collection name so that it stays unambiguous if the resolver brings other tables into the
  // query.
  query.Select({"{{" + collection->Name + "}}.[[id]]"})
      .AndWhere(sqldb::In(collection->Name + ".id", std::move(ids)));
  auto resolver = core::NewRecordFieldResolver(app, collection, &info, true);
  QS_ASSIGN_OR_RETURN(auto expr,
                      search::FilterData(*collection->ManageRule).BuildExprWithLimit(resolver, kRuleMaxExpressions));
  query.AndWhere(expr);
  QS_TRY(resolver.UpdateQuery(query));
  // The rule may cost what the viewed records' data makes it cost: it runs
  // within the client budget, and when that runs out (or the client gets no
  // connection in time) the e-mails stay hidden, which is still a correct
  // answer, only a less complete one.
  records_detail::withClientQueryBudget(query);
  auto managed = query.Column();
  // Running out of budget keeps the flags set so far, including the one on the requester's own
  // record; other query errors are returned.
  if (!managed && records_detail::ranOutOfBudget(managed.error())) {
    app.Logger().Debug("The manage rule could not be checked in time; e-mails stay hidden",
                       {{"collection", collection->Name}, {"error", managed.error()}});
    return ok();
  }
  if (!managed) return fail(managed.error());

  std::set<std::string, std::less<>> managedIds;
  for (const auto& v : *managed) managedIds.insert(v.toText());
  // This loop only grants, so a record missing from the set keeps what the own-record check gave
  // it.
  for (const auto& record : records) {
    if (managedIds.contains(record->Id)) record->IgnoreEmailVisibility(true);
  }
  return ok();
}

Status checkForSuperuserOnlyRuleFields(const core::RequestInfo& info) {
  if (info.Query.empty() || info.HasSuperuserAuth()) return ok();
  // The order of both loops decides which term the message names: "@request.a && @collection.b" is
  // reported as "@collection.", because that term is tried first.
  for (const char* key : {"filter", "sort"}) {
    auto it = info.Query.find(key);
    if (it == info.Query.end() || it->second.empty()) continue;
    for (std::string_view term : {"@collection.", "@request."}) {
      if (it->second.find(term) != std::string::npos) {
        return fail(router::NewForbiddenError(std::string("Only superusers can filter by ") + std::string(term)));
      }
    }
  }
  return ok();
}

}  // namespace qs::apis
