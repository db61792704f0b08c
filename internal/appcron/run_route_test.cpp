/*
 * Sends requests to the run endpoint through the app's router, as a superuser unless a test says
 * otherwise. A table of bodies goes from unusable input to a successful run, and the rows and the
 * task are then read back for the side effects.
 */
#include "internal/appcron/run_route.h"

#include <gtest/gtest.h>

#include "internal/appcron/appcron.h"
#include "internal/appcron/appcron_test_support.h"

namespace tavix::appcron {
namespace {

class RunRouteTest : public testing::CronAppTest {
 protected:
  void SetUp() override {
    CronAppTest::SetUp();
    Register(*app);
    build();
    token = tokenOf(createSuperuser());
  }

  qs::apis::testing::Response run(std::string body, const std::string& auth) {
    auto r = request("POST", "/api/tavix/crons/run", std::move(body));
    r.Headers.Set("Content-Type", "application/json");
    // An empty auth sends no header at all, which makes the request anonymous.
    if (!auth.empty()) r.Headers.Set("Authorization", auth);
    return serve(std::move(r));
  }

  std::string token;
};

TEST_F(RunRouteTest, Answers) {
  // Stored disabled, yet expected to run: the flag does not stop a run by hand.
  cronRow("close", "daily", R"({"actions":[{"type":"transition","set":{"field":"status","value":"done"}}]})",
          R"({"filter":"status = 'open'"})", false);
  cronRow("bad", "daily", R"({"actions":[]})", R"({"filter":"status = 'open'"})");
  // A filter of one blank counts as empty. This job and "bad" parse and fail only when executed,
  // hence 502, whereas "broken" fails in parsing and gets 422.
  cronRow("empty", "daily", R"({"actions":[{"type":"retention"}]})", R"({"filter":" "})");
  cronRow("event", "on-update", R"({"actions":[]})", "{}");
  cronRow("broken", "yearly", "{}", "{}");
  auto t = task("a");

  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"{}", 400, R"({"error":{"code":"bad-request","message":"jobId is required"}})"},
      {"{not json", 400, R"({"error":{"code":"bad-request","message":"jobId is required"}})"},
      {R"({"jobId":"nope"})", 404, R"({"error":{"code":"not-found","message":"no such cron job"}})"},
      {R"({"jobId":"broken"})", 422, R"({"error":{"code":"bad-job","message":"disallowed schedule \"yearly\""}})"},
      {R"({"jobId":"event"})", 422,
       R"({"error":{"code":"event-job","message":"record-triggered jobs run only when a matching record event occurs"}})"},
      {R"({"jobId":"bad"})", 502, R"({"error":{"code":"run-failed","message":"job has no actions"}})"},
      {R"({"jobId":"empty"})", 502,
       "{\"error\":{\"code\":\"run-failed\",\"message\":\"empty filter \u2014 refusing to operate on the whole "
       "\\\"tasks\\\" collection\"}}"},
      {R"({"jobId":"close"})", 200, R"({"affected":1})"},
  };
  for (const auto& c : cases) {
    auto res = run(c.body, token);
    EXPECT_EQ(res.code, c.status) << c.body << " " << res.body;
    // The response body ends with a newline after the JSON.
    EXPECT_EQ(res.body, c.want + "\n") << c.body;
  }
  EXPECT_EQ(reload(t)->GetString("status"), "done");

  auto row = app->FindFirstRecordByData(collection(kCronsCollection), "jobId", "bad");
  ASSERT_TRUE(row);
  // The failed run of "bad" was recorded as well, with nothing affected.
  EXPECT_FALSE((*row)->GetDateTime("lastRunAt").IsZero());
  EXPECT_EQ((*row)->GetInt("lastRunAffected"), 0);
}

TEST_F(RunRouteTest, SuperusersOnly) {
  EXPECT_EQ(run(R"({"jobId":"x"})", "").code, 401);
  // No such job exists, so 403 instead of 404 shows that the guard answers before the handler
  // looks it up.
  EXPECT_EQ(run(R"({"jobId":"x"})", tokenOf(createAuthRecord("users", "u@example.com"))).code, 403);
}

}  // namespace
}  // namespace tavix::appcron
