/*
 * Runs one stored cron job on request and answers with the number of records it affected. The
 * jobId leads to a row, the row is parsed into a job, and the job is executed before the request
 * is answered. Each failing step ends the request with its own status and error code.
 */
#include "internal/appcron/run_route.h"

#include "framework/apis/guards.h"
#include "framework/core/app.h"
#include "framework/tools/json/json.h"
#include "framework/tools/router/request_data.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/json_raw.h"
#include "internal/appcron/actions.h"
#include "internal/appcron/fence.h"
#include "internal/appcron/job.h"
#include "internal/producterror/producterror.h"

namespace tavix::appcron {

namespace {

using qs::core::RequestEvent;

struct runNowBody final : qs::router::BindDestination {
  std::string JobID;
  void DescribeFields(qs::router::FormFields& f) override { f.Field("jobId", "", JobID); }
};

qs::Status cronError(RequestEvent& e, int status, std::string_view code, std::string_view message) {
  return e.JSON(status, qs::types::makeObject(qs::types::JSONRaw(tavix::producterror::errorBody(code, message))));
}

qs::Status runNow(RequestEvent& e) {
  runNowBody body;
  if (!e.BindBody(body) || body.JobID.empty()) return cronError(e, 400, "bad-request", "jobId is required");

  auto collection = e.App->FindCachedCollectionByNameOrId(kCronsCollection);
  if (!collection) return cronError(e, 404, "not-found", "no such cron job");
  // The row's enabled flag is not consulted, so a disabled job can still be run by hand.
  auto row = e.App->FindFirstRecordByData(*collection, "jobId", body.JobID);
  if (!row) return cronError(e, 404, "not-found", "no such cron job");

  auto job = jobFromRecord(**row);
  if (!job) return cronError(e, 422, "bad-job", job.error().message());
  if (job->recordTriggered()) {
    return cronError(e, 422, "event-job", "record-triggered jobs run only when a matching record event occurs");
  }

  auto affected = execute(*e.App, *job);
  // Has to come before the last run is written: a fenced job did nothing, and the caller is told
  // to retry.
  if (!affected && qs::is(affected.error(), ErrFenced)) {
    return cronError(e, 503, "migration-in-progress", "migration write fence is active; retry shortly");
  }
  // The fence is asked again since it may have gone up while the job ran. A failed run is recorded
  // too, with 0 affected.
  if (!migrationFenced(e.App->DataDir())) writeLastRun(*e.App, job->recordId, affected ? *affected : 0);
  if (!affected) return cronError(e, 502, "run-failed", affected.error().message());

  qs::json::Writer w;
  w.beginObject();
  w.key("affected");
  w.integer(*affected);
  w.endObject();
  return e.JSON(200, qs::types::makeObject(qs::types::JSONRaw(w.take())));
}

}  // namespace

void bindRunRoute(qs::core::ApiRouter& router) {
  router.POST("/api/tavix/crons/run", runNow).Bind(qs::apis::RequireSuperuserAuth());
}

}  // namespace tavix::appcron
