/*
 * Gives the cron tests their app, sample rows and caught mails. SetUp has to finish before the
 * helpers are used, since they look up the collections it saves. job() stores a real row through
 * cronRow and reads it back with jobFromRecord, so tests run jobs in the form the parser produces.
 * Mails pass from the send hook to the test through `mails`, with mailMu held on both sides
 * because sending may happen on another thread.
 */
#pragma once

// A bootstrapped app with `qs_crons`, a "tasks" collection to automate, and
// the mails the app sends caught instead of delivered.

#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "framework/core/field_select.h"
#include "framework/core/field_text.h"
#include "framework/tools/json/json.h"
#include "framework/tools/mailer/message.h"
#include "internal/appcron/collection.h"
#include "internal/appcron/job.h"

namespace tavix::appcron::testing {

class CronAppTest : public qs::apis::testing::ApiAppTest {
 protected:
  void SetUp() override {
    // Must come first: the lines after it already use `app`.
    ApiAppTest::SetUp();
    ASSERT_TRUE(ensureCollection(*app));
    auto tasks = qs::core::NewBaseCollection("tasks");
    tasks->CreateRule = "";
    auto title = std::make_shared<qs::core::TextField>();
    title->Name = "title";
    auto owner = std::make_shared<qs::core::TextField>();
    owner->Name = "owner";
    auto status = std::make_shared<qs::core::SelectField>();
    status->Name = "status";
    status->MaxSelect = 1;
    // Only these two values can be saved; tests provoke a failing save by setting any other
    // status.
    status->Values = {"open", "done"};
    tasks->Fields.Add(title, owner, status);
    ASSERT_TRUE(app->Save(tasks));
    app->OnMailerSend().BindFunc([this](qs::core::MailerEvent& e) -> qs::Status {
      std::lock_guard lock(mailMu);
      // A refused mail returns before it is recorded, so sentMails() holds only those the hook
      // accepted.
      if (failMail) return qs::fail("smtp down");
      mails.push_back(*e.Message);
      return qs::ok();
    });
  }

  qs::core::RecordPtr task(std::string title, std::string status = "open", std::string owner = "") {
    auto r = qs::core::NewRecord(collection("tasks"));
    r->Set("title", title);
    r->Set("status", status);
    r->Set("owner", owner);
    auto st = app->Save(r);
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }

  qs::core::RecordPtr reload(const qs::core::RecordPtr& r) {
    auto found = app->FindRecordById("tasks", r->Id);
    // Any failed lookup gives null, which is how tests see that a record was deleted.
    return found ? *found : nullptr;
  }

  // A `qs_crons` row; `action` and `compiled` are JSON texts.
  qs::core::RecordPtr cronRow(std::string jobId, std::string schedule, std::string action, std::string compiled,
                              bool enabled = true, int jitter = 0) {
    auto r = qs::core::NewRecord(collection(kCronsCollection));
    r->Set("jobId", jobId);
    r->Set("collection", "tasks");
    r->Set("schedule", schedule);
    r->Set("enabled", enabled);
    r->Set("jitterMinutes", jitter);
    r->Set("specHash", "h-" + jobId);
    r->Set("action", *qs::json::parseAny(action));
    r->Set("compiled", *qs::json::parseAny(compiled));
    auto st = app->Save(r);
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }

  cronJob job(std::string action, std::string compiled, std::string schedule = "daily") {
    // The counter gives each job its own id within a test: "job-1", then "job-2".
    auto r = cronRow("job-" + std::to_string(++rows), std::move(schedule), std::move(action), std::move(compiled));
    auto j = jobFromRecord(*r);
    EXPECT_TRUE(j) << j.error().message();
    // A row that does not parse is reported as a test failure above; the empty job then avoids
    // reading a missing result.
    return j ? *j : cronJob{};
  }

  std::vector<qs::mailer::Message> sentMails() {
    std::lock_guard lock(mailMu);
    return mails;
  }
  // The mails once at least `n` went out (record automations send in the
  // background), or what went out within a few seconds.
  std::vector<qs::mailer::Message> sentMailsOnce(size_t n) {
    // Up to 500 waits of 10 ms, about five seconds. The result may still hold fewer than `n`
    // mails, so callers must check its size.
    for (int i = 0; i < 500 && sentMails().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return sentMails();
  }

  std::mutex mailMu;
  std::vector<qs::mailer::Message> mails;  // guarded by mailMu
  bool failMail = false;                   // guarded by mailMu
  int rows = 0;
};

}  // namespace tavix::appcron::testing
