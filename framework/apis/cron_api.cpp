/*
 * Lists the scheduler's jobs as JSON and starts a single job on request. Both handlers ask the
 * app's scheduler for its jobs on each call and keep no state of their own. bindCronApi() puts
 * them in one group behind the superuser check.
 */
#include "framework/apis/cron_api.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "framework/apis/backup_api_json.h"
#include "framework/apis/guards.h"
#include "framework/core/app.h"
#include "framework/tools/cron/cron.h"
#include "framework/tools/json/json.h"
#include "framework/tools/routine/routine.h"

namespace qs::apis {

namespace admin_ops_detail {

constexpr std::string_view kSystemJobPrefix = "__qs";

// Other jobs first, by id; system jobs after them, never reordered among
// themselves.
bool cronJobBefore(const cron::Job& a, const cron::Job& b) {
  // Two system jobs compare as equal because this test comes first for either order. That keeps
  // the ordering valid for sorting, and stable_sort then leaves them as the scheduler gave them;
  // plain std::sort could shuffle them.
  if (a.Id().starts_with(kSystemJobPrefix)) return false;
  if (b.Id().starts_with(kSystemJobPrefix)) return true;
  return a.Id() < b.Id();
}

Status cronsList(core::RequestEvent& e) {
  auto jobs = e.App->Cron().Jobs();
  std::stable_sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) { return cronJobBefore(*a, *b); });
  // Filled in the same loop as the writer, so the written text and the plain value describe the
  // same jobs in the same order.
  Any::List plain;
  json::Writer w;
  w.beginArray();
  for (const auto& job : jobs) {
    job->writeJSON(w);
    plain.push_back(Any(Any::Map{{"id", Any(job->Id())}, {"expression", Any(job->Expression())}}));
  }
  w.endArray();
  return e.JSON(200, orderedJSON(w.take(), Any(std::move(plain))));
}

Status cronRun(core::RequestEvent& e) {
  const std::string id = e.Request->PathValue("id");
  const auto jobs = e.App->Cron().Jobs();
  // The comparison is exact, so an id differing only in case is not found.
  auto found = std::find_if(jobs.begin(), jobs.end(), [&](const auto& job) { return job->Id() == id; });
  if (found == jobs.end()) return fail(e.NotFoundError("Missing or invalid cron job"));
  // The closure takes its own copy of the list element, because the local list is gone once the
  // handler returns. The 204 says only that the job was started, not how it ended.
  routine::FireAndForget([job = *found] { job->Run(); });
  return e.NoContent(204);
}

}  // namespace admin_ops_detail

void bindCronApi(const core::AppPtr&, router::RouterGroup<core::RequestEvent>& api) {
  namespace detail = admin_ops_detail;
  auto& group = api.Group("/crons");
  group.Bind(RequireSuperuserAuth());
  group.GET("", detail::cronsList);
  group.POST("/{id}", detail::cronRun);
}

}  // namespace qs::apis
