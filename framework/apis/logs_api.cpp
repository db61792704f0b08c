/*
 * Serves the superusers' reads of the log entries: a list, counts and single entries. The list and
 * the counts accept filters over the same set of fields and under the same limit on expressions.
 * Each handler turns its results into JSON text with a fixed member order, kept together with a
 * plain value of the same content by orderedJSON. Bad filters and failed queries answer 400, and
 * an entry that can't be found answers 404.
 */
#include "framework/apis/logs_api.h"

#include <string>
#include <utility>
#include <vector>

#include "framework/apis/backup_api_json.h"
#include "framework/apis/guards.h"
#include "framework/core/app.h"
#include "framework/core/log.h"
#include "framework/tools/json/json.h"
#include "framework/tools/search/filter.h"
#include "framework/tools/search/provider.h"
#include "framework/tools/search/simple_field_resolver.h"

namespace qs::apis {

namespace admin_ops_detail {

constexpr int kLogsMaxFilterExpressions = 200;

// Besides the fixed columns, paths below data are allowed if they end in a word character:
// "data.status" and "data.a.b" pass, while "data." and "userIp" do not.
search::SimpleFieldResolver logsFieldResolver() {
  return search::SimpleFieldResolver({"id", "created", "level", "message", "data", R"(^data\.[\w\.\:]*\w+$)"});
}

// A log entry with its members in their fixed order.
Result<Any> logAny(const core::Log& log) {
  // The entry is built twice, as a plain map and as ordered text, so a member added to one must be
  // added to the other. The writer reads "data" out of the map, which is why the map is moved away
  // only at the end.
  Any::Map plain{{"id", Any(log.Id)},
                 {"created", Any(log.Created.String())},
                 {"data", Any(log.Data.entries())},
                 {"message", Any(log.Message)},
                 {"level", Any(log.Level)}};
  json::Writer w;
  w.beginObject();
  w.key("id");
  w.string(log.Id);
  w.key("created");
  w.string(log.Created.String());
  w.key("data");
  QS_TRY(w.value(plain.at("data")));
  w.key("message");
  w.string(log.Message);
  w.key("level");
  w.integer(log.Level);
  w.endObject();
  return orderedJSON(w.take(), Any(std::move(plain)));
}

Status logsList(core::RequestEvent& e) {
  constexpr std::string_view kFailed = "Something went wrong while processing your request.";
  auto resolver = logsFieldResolver();
  auto query = e.App->LogQuery();
  if (!query) return fail(e.BadRequestError(kFailed, query.error()));

  search::Provider provider(resolver);
  // These are the starting values, set before ParseAndExec reads the request's query;
  // "perPage=1&page=2" there replaces the first two.
  provider.Query(std::move(*query))
      .CountCol("id")
      .Page(1)
      .PerPage(search::kDefaultPerPage)
      .MaxFilterExprLimit(kLogsMaxFilterExpressions)
      .MaxSortExprLimit(search::kDefaultMaxSortExpressions);
  // Runs on the rows of the fetched page and gives up at the first row that can't be scanned or
  // encoded, so a list is not built with entries silently left out.
  auto toItems = [](std::vector<sqldb::Row> rows) -> Result<std::vector<Any>> {
    std::vector<Any> items;
    items.reserve(rows.size());
    for (const auto& row : rows) {
      core::Log log;
      QS_TRY(log.ScanRow(row));
      QS_ASSIGN_OR_RETURN(Any item, logAny(log));
      items.push_back(std::move(item));
    }
    return items;
  };
  auto result = provider.ParseAndExec(e.Request->RawQuery, toItems);
  if (!result) return fail(e.BadRequestError(kFailed, result.error()));
  return e.JSON(200, *result);
}

Status logsStats(core::RequestEvent& e) {
  // Stays null when the filter is missing or empty, and LogsStats is then called without a
  // condition. If the parameter is repeated, only its first value is used.
  sqldb::ExprPtr filterExpr;
  const auto& params = e.Request->Query();
  if (auto it = params.find("filter"); it != params.end() && !it->second.empty() && !it->second.front().empty()) {
    auto resolver = logsFieldResolver();
    auto expr = search::FilterData(it->second.front()).BuildExprWithLimit(resolver, kLogsMaxFilterExpressions);
    if (!expr) return fail(e.BadRequestError("Invalid filter format.", expr.error()));
    filterExpr = std::move(*expr);
  }
  auto stats = e.App->LogsStats(std::move(filterExpr));
  if (!stats) return fail(e.BadRequestError("Failed to generate logs stats.", stats.error()));

  // The list and the text grow in step, one object per count. Without any counts the text is "[]",
  // not null.
  Any::List items;
  json::Writer w;
  w.beginArray();
  for (const auto& item : *stats) {
    items.push_back(Any(Any::Map{{"date", Any(item.Date.String())}, {"total", Any(item.Total)}}));
    w.beginObject();
    w.key("date");
    w.string(item.Date.String());
    w.key("total");
    w.integer(item.Total);
    w.endObject();
  }
  w.endArray();
  return e.JSON(200, orderedJSON(w.take(), Any(std::move(items))));
}

Status logsView(core::RequestEvent& e) {
  const std::string id = e.Request->PathValue("id");
  if (id.empty()) return fail(e.NotFoundError(""));
  auto log = e.App->FindLogById(id);
  if (!log) return fail(e.NotFoundError("", log.error()));
  // The lookup can succeed and still hold a null entry, so the pointer is tested apart from the
  // error. An empty id, a failed lookup and a null entry all answer 404.
  if (!*log) return fail(e.NotFoundError(""));
  QS_ASSIGN_OR_RETURN(Any item, logAny(**log));
  return e.JSON(200, item);
}

}  // namespace admin_ops_detail

void bindLogsApi(const core::AppPtr&, router::RouterGroup<core::RequestEvent>& api) {
  namespace detail = admin_ops_detail;
  auto& group = api.Group("/logs");
  // Both apply to the whole group, so a route added to it is for superusers only as well, and its
  // successful reads stay out of the request log.
  group.Bind(RequireSuperuserAuth(), SkipSuccessActivityLog());
  group.GET("", detail::logsList);
  group.GET("/stats", detail::logsStats);
  group.GET("/{id}", detail::logsView);
}

}  // namespace qs::apis
