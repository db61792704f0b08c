/*
 * Stores cron rows in a test app and checks what the registrar makes of them. Scheduled jobs are
 * looked up in the app's cron after a reconcile, and one is run by hand; the record-triggered job
 * is judged by the mails that saved tasks cause. The fixture's registrar acts only when a test
 * calls reconcile, while the record automation test drops it and relies on the one behind
 * Register. The last test hands unsaved jobs straight to executeEvent.
 */
#include "internal/appcron/registrar.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "framework/tools/cron/cron.h"
#include "internal/appcron/appcron.h"
#include "internal/appcron/appcron_test_support.h"
#include "internal/appcron/placement.h"

namespace tavix::appcron {
namespace {

// Well-formed parts for rows whose effect does not matter: no test here carries the retention out,
// and executeEvent refuses it as an action other than notify.
constexpr const char* kRetention = R"({"actions":[{"type":"retention"}]})";
constexpr const char* kSomeFilter = R"({"filter":"status = 'done'"})";

// Reads the cron itself, not the registrar's own list, so a job left behind there would show.
std::vector<std::string> cronIds(qs::cron::Cron& cron) {
  std::vector<std::string> ids;
  for (const auto& job : cron.Jobs()) {
    if (job->Id().starts_with(kCronIdPrefix)) ids.push_back(job->Id());
  }
  return ids;
}

class RegistrarTest : public testing::CronAppTest {
 protected:
  void SetUp() override {
    CronAppTest::SetUp();
    // Owned by a shared_ptr because the class derives from enable_shared_from_this, whose
    // shared_from_this throws on an object without such an owner.
    reg = std::make_shared<registrar>(*app);
    reg->setSeed(app->DataDir());
  }
  std::shared_ptr<registrar> reg;
};

TEST_F(RegistrarTest, RegistersEnabledScheduledJobsUnderTheirIds) {
  cronRow("b-nightly", "daily", kRetention, kSomeFilter, true, 7);
  cronRow("a-hourly", "hourly", kRetention, kSomeFilter);
  cronRow("c-off", "daily", kRetention, kSomeFilter, false);
  cronRow("d-broken", "yearly", kRetention, kSomeFilter);
  cronRow("e-event", "on-create", kRetention, kSomeFilter);
  reg->reconcile();
  // Two ids out of five rows: c-off is disabled, d-broken has a schedule that is not allowed, and
  // e-event is record-triggered and so stays out of the cron. The order is by jobId, not by
  // insertion.
  EXPECT_EQ(reg->registeredIds(), (std::vector<std::string>{"tavix-cron:a-hourly", "tavix-cron:b-nightly"}));
  for (const auto& job : app->Cron().Jobs()) {
    if (job->Id() == "tavix-cron:b-nightly") {
      // Placement is keyed by the seed, a colon and the bare jobId, without the cron prefix.
      EXPECT_EQ(job->Expression(), cronExpr(app->DataDir() + ":b-nightly", "daily", 7));
    }
  }
}

TEST_F(RegistrarTest, UnchangedSetIsANoOpAndRemovalsLeave) {
  auto row = cronRow("nightly", "daily", kRetention, kSomeFilter);
  reg->reconcile();
  ASSERT_EQ(cronIds(app->Cron()).size(), 1u);
  // A foreign job of the same id would be replaced by a changing reconcile:
  // an unchanged one must leave the cron alone.
  ASSERT_TRUE(app->Cron().Add("tavix-cron:nightly", "0 0 1 1 *", [] {}));
  // The name does not count towards the set: the row is saved again, yet the planted expression
  // has to survive the reconcile.
  row->Set("name", "renamed");
  ASSERT_TRUE(app->Save(row));
  reg->reconcile();
  EXPECT_EQ(app->Cron().Jobs().back()->Expression(), "0 0 1 1 *");

  // A deletion does change the set, so this reconcile clears the id, and the planted job goes with
  // it.
  ASSERT_TRUE(app->Delete(row));
  reg->reconcile();
  EXPECT_TRUE(cronIds(app->Cron()).empty());
}

TEST_F(RegistrarTest, ScheduledRunAppliesAndWritesTheLastRun) {
  auto open = task("a");
  auto row = cronRow("close", "hourly", R"({"actions":[{"type":"transition","set":{"field":"status","value":"done"}}]})",
                     R"({"filter":"status = 'open'"})");
  reg->reconcile();
  // Held in a local so that the iterator taken from it stays valid for both runs.
  auto jobs = app->Cron().Jobs();
  auto it = std::ranges::find_if(jobs, [](const auto& j) { return j->Id() == "tavix-cron:close"; });
  ASSERT_NE(it, jobs.end());

  // A hosted process outside the fleet layout is fenced: nothing runs.
  ::setenv("TAVIX_CLOUD", "1", 1);
  (*it)->Run();
  ::unsetenv("TAVIX_CLOUD");
  // A fenced run changes no task and does not count as a run either.
  EXPECT_EQ(reload(open)->GetString("status"), "open");
  EXPECT_TRUE((*app->FindRecordById(kCronsCollection, row->Id))->GetDateTime("lastRunAt").IsZero());

  (*it)->Run();
  // The same job object now works, so the fence is asked at each run and not once at registration.
  EXPECT_EQ(reload(open)->GetString("status"), "done");
  auto stored = *app->FindRecordById(kCronsCollection, row->Id);
  EXPECT_EQ(stored->GetInt("lastRunAffected"), 1);
  EXPECT_FALSE(stored->GetDateTime("lastRunAt").IsZero());
}

TEST_F(RegistrarTest, OnlyTheFirstTwoHundredByJobId) {
  // The bound is inclusive: 201 rows, job-000 to job-200, of which the last must be left out.
  // Three padded digits make text order equal numeric order; unpadded, job-10 would sort before
  // job-2.
  for (int i = 0; i <= kMaxEnabledJobs; ++i) {
    cronRow(fmt::format("job-{:03}", i), "hourly", kRetention, kSomeFilter);
  }
  reg->reconcile();
  auto ids = reg->registeredIds();
  ASSERT_EQ(ids.size(), static_cast<size_t>(kMaxEnabledJobs));
  EXPECT_EQ(ids.back(), "tavix-cron:job-199");
}

TEST_F(RegistrarTest, RecordAutomationsOnCreateOnly) {
  cronRow("welcome", "on-create",
          R"({"actions":[{"type":"notify","to":"{{owner}}","subject":"New {{title}}","body":"{{title}}"}]})",
          R"({"filter":"owner != {:nobody}","params":{"nobody":"nobody@example.com"}})");
  Register(*app);
  reg.reset();
  // Register's registrar reconciles on the qs_crons hooks it bound; one
  // more row change gets it going.
  cronRow("other", "daily", kRetention, kSomeFilter, false);

  auto t = task("first", "open", "ann@example.com");
  ASSERT_EQ(sentMailsOnce(1).size(), 1u);
  EXPECT_EQ(sentMails()[0].Subject, "New first");

  t->Set("title", "changed");
  ASSERT_TRUE(app->Save(t));
  task("second", "open", "bob@example.com");
  task("skipped", "open", "nobody@example.com");
  // The mail of the later create is out, and none came for the update or
  // the record that does not match.
  ASSERT_EQ(sentMailsOnce(2).size(), 2u);
  // Had the update triggered the on-create job, this subject would be "New changed".
  EXPECT_EQ(sentMails()[1].Subject, "New second");

  auto stored = app->FindFirstRecordByData(collection(kCronsCollection), "jobId", "welcome");
  ASSERT_TRUE(stored);
  // The last run is that of the record that did not match.
  EXPECT_EQ((*stored)->GetInt("lastRunAffected"), 0);
  // A record that fails the filter still stamps the time, so zero affected differs from never run.
  EXPECT_FALSE((*stored)->GetDateTime("lastRunAt").IsZero());
}

TEST_F(RegistrarTest, EventJobChecks) {
  auto t = task("a", "open", "ann@example.com");
  struct Case {
    const char* schedule;
    const char* action;
    const char* compiled;
    const char* want;
  };
  // The table also pins the order of the checks: the first two jobs have no actions either, but
  // the schedule and the time window are complained about first.
  const Case cases[] = {
      {"daily", R"({"actions":[]})", "{}", "schedule \"daily\" is not record-triggered"},
      {"on-create", R"({"olderThanDays":3,"actions":[]})", "{}", "record-triggered jobs cannot use a time window"},
      {"on-create", R"({"actions":[]})", "{}", "job has no actions"},
      {"on-create", kRetention, "{}", "record-triggered jobs only support notify actions, got \"retention\""},
      {"on-create", R"({"actions":[{"type":"notify","to":"x","subject":"","body":"b"}]})", "{}",
       "notify requires recipient, subject, and body"},
      {"on-create", R"({"actions":[{"type":"notify","to":"x","subject":"s","body":"b"}]})",
       R"({"filter":"title ="})", "event predicate: "},
  };
  for (const auto& c : cases) {
    auto r = executeEvent(*app, job(c.action, c.compiled, c.schedule), t);
    ASSERT_FALSE(r) << c.want;
    // Only the start is compared, because the last case goes on with the filter parser's own text.
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
  cronJob elsewhere = job(R"({"actions":[{"type":"notify","to":"x","subject":"s","body":"b"}]})", "{}", "on-update");
  elsewhere.Collection = "other";
  EXPECT_EQ(executeEvent(*app, elsewhere, t).error().message(),
            "event record does not belong to allowed collection \"other\"");
}

}  // namespace
}  // namespace tavix::appcron
