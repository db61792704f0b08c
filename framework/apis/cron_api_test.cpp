// The crons routes: the sorted job list and running a job at once.

#include "framework/apis/cron_api.h"

#include <atomic>

#include <gtest/gtest.h>

#include "framework/apis/record_crud_test_support.h"
#include "framework/tools/cron/cron.h"

namespace qs::apis::record_api_testing {
namespace {

// Each test gets a superuser token and a scheduler holding only the jobs it adds itself.
class CronApiTest : public ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    token = tokenOf(createSuperuser());
    // Without this, jobs the app had registered would appear in the exact body compared by the
    // list test.
    app->Cron().RemoveAll();
    build();
  }
  std::string token;
};

TEST_F(CronApiTest, ListsOtherJobsByIdThenSystemJobsInTheirOrder) {
  // Added out of order on purpose: "b" and "a" must swap, while "__qsZ" must stay ahead of
  // "__qsA". The body also shows "@daily" written out as "0 0 * * *".
  for (const char* id : {"b", "__qsZ", "a", "__qsA"}) ASSERT_TRUE(app->Cron().Add(id, "@daily", [] {}));
  auto r = serve("GET", "/api/crons", token);
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(r.body,
            R"([{"id":"a","expression":"0 0 * * *"},{"id":"b","expression":"0 0 * * *"},)"
            R"({"id":"__qsZ","expression":"0 0 * * *"},{"id":"__qsA","expression":"0 0 * * *"}])"
            "\n");
  EXPECT_EQ(serve("GET", "/api/crons").code, 401);
}

TEST_F(CronApiTest, RunsAJobNowByItsExactId) {
  // Atomic because the job runs in the background while the test polls the counter.
  std::atomic<int> runs{0};
  ASSERT_TRUE(app->Cron().Add("job", "* * * * *", [&] { ++runs; }));
  ASSERT_TRUE(app->Cron().Add("boom", "* * * * *", [] { throw std::runtime_error("job failed"); }));

  EXPECT_EQ(serve("POST", "/api/crons/job", token).code, 204);
  EXPECT_TRUE(testing::eventually([&] { return runs.load() == 1; }));
  // The job throws, yet the answer is still 204, since its outcome is not awaited.
  EXPECT_EQ(serve("POST", "/api/crons/boom", token).code, 204);

  // "JOB" differs from an existing id only in case.
  for (const char* id : {"JOB", "missing"}) {
    auto missing = serve("POST", std::string("/api/crons/") + id, token);
    EXPECT_EQ(missing.code, 404) << id;
    EXPECT_EQ(text(at(parsed(missing), "message")), "Missing or invalid cron job.");
  }
  // Still one run, so neither the failing job nor the unknown ids started "job" again.
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace qs::apis::record_api_testing
