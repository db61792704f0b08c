/*
 * Runs jobs against a real test app and checks the records, mails and messages they leave behind.
 * Whole jobs go through execute, with the action and compiled parts given as JSON and parsed by
 * the fixture's job(). Tests of a single action call applyToRecord directly and so bypass the job
 * checks. Most message checks compare full text, so rewording an error in the code means changing
 * it here too.
 */
#include "internal/appcron/actions.h"

#include <gtest/gtest.h>

#include "internal/appcron/appcron_test_support.h"

namespace tavix::appcron {
namespace {

class ActionsTest : public testing::CronAppTest {};

// Shared selection: tasks with status "open", by title. The status is a bound parameter, so these
// tests also go through filterParams.
constexpr const char* kOpen = R"({"filter":"status = {:status}","params":{"status":"open"},"sort":"title"})";

TEST_F(ActionsTest, JobChecksBeforeAnyRecord) {
  struct Case {
    const char* action;
    const char* compiled;
    const char* want;
  };
  const std::string fill(11, 'x');
  const Case cases[] = {
      {R"({"actions":[{"type":"retention"}]})", R"({"filter":""})",
       "empty filter \u2014 refusing to operate on the whole \"tasks\" collection"},
      {R"({"actions":[{"type":"retention"}]})", R"({"filter":"  \t "})",
       "empty filter \u2014 refusing to operate on the whole \"tasks\" collection"},
      {R"({"actions":[]})", kOpen, "job has no actions"},
      {R"({"actions":[{"type":"insert","collection":"_superusers","values":[{"field":"a"}]}]})", kOpen,
       "insert into disallowed collection \"_superusers\""},
      {R"({"actions":[{"type":"insert","collection":"tasks"}]})", kOpen, "insert needs at least one value"},
      {R"({"actions":[{"type":"notify","to":"a@b.c","subject":" ","body":"x"}]})", kOpen, "notify missing subject"},
      {R"({"actions":[{"type":"transition"}]})", kOpen, "transition missing set.field"},
      {R"({"actions":[{"type":"shell"}]})", kOpen, "disallowed action type \"shell\""},
      {R"({"actions":[{"type":"retention"},{"type":"retention"}]})", kOpen,
       "at most one retention (delete) action per job"},
      {R"({"maxPerRun":1001,"actions":[{"type":"retention"}]})", kOpen, "maxPerRun exceeds the 1000-record limit"},
  };
  // One open task that the retention cases would delete if a check let them through; the count at
  // the end shows it is still there.
  task("kept");
  for (const auto& c : cases) {
    auto r = execute(*app, job(c.action, c.compiled));
    ASSERT_FALSE(r) << c.action;
    EXPECT_EQ(r.error().message(), c.want);
  }
  cronJob many = job(R"({"actions":[]})", kOpen);
  // Eleven retentions break both the action limit and the one-retention rule. The limit is checked
  // first, so its message is the one returned.
  many.Action.actions.assign(11, actionItem{.type = "retention"});
  EXPECT_EQ(execute(*app, many).error().message(), "job exceeds the 10-action limit");
  EXPECT_EQ(*app->CountRecords(collection("tasks")), 1);
}

TEST_F(ActionsTest, TransitionWithBoundParameters) {
  auto a = task("a");
  auto b = task("b");
  auto done = task("c", "done");
  auto r = execute(*app, job(R"({"actions":[{"type":"transition","set":{"field":"status","value":"done"}}]})", kOpen));
  ASSERT_TRUE(r) << r.error().message();
  // Two of the three tasks are open; the one already done is not matched and not counted.
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(reload(a)->GetString("status"), "done");
  EXPECT_EQ(reload(b)->GetString("status"), "done");

  // A parameter value is a value, never filter text.
  auto injected = execute(
      *app, job(R"({"actions":[{"type":"transition","set":{"field":"status","value":"open"}}]})",
                R"({"filter":"title = {:title}","params":{"title":"x' || id != '"}})"));
  ASSERT_TRUE(injected) << injected.error().message();
  // Pasted into the filter, this title would read title = 'x' || id != '' and match every task.
  // Bound as a value it equals no title, so nothing matches and the run succeeds with 0.
  EXPECT_EQ(*injected, 0);
  EXPECT_EQ(reload(done)->GetString("status"), "done");
}

TEST_F(ActionsTest, FailingRecordsAreSkippedAndCounted) {
  task("a");
  task("b");
  // "archived" is no value of the select field: every save fails.
  auto all = execute(*app, job(R"({"actions":[{"type":"transition","set":{"field":"status","value":"archived"}}]})",
                               kOpen));
  ASSERT_FALSE(all);
  // Both tasks match and both saves fail, so affected stays 0 and the run itself fails, quoting
  // the last record's error.
  EXPECT_TRUE(all.error().message().starts_with("all 2 matched records failed; last error: transition save "))
      << all.error().message();

  auto none = execute(*app, job(R"({"actions":[{"type":"retention"}]})", R"({"filter":"title = 'zzz'"})"));
  ASSERT_TRUE(none);
  // No matched record is not a failure, unlike the run above where all matched records failed.
  EXPECT_EQ(*none, 0);
}

TEST_F(ActionsTest, NotifyThenRetention) {
  auto a = task("<b>bold</b>", "open", "ann@example.com");
  auto r = execute(*app, job(R"({"actions":[{"type":"notify","to":"{{ owner }}","subject":"Task {{title}}",)"
                             R"("body":"<p>{{title}}</p>"},{"type":"retention"}]})",
                             kOpen));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 1);
  auto mails = sentMails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].To.at(0).Address, "ann@example.com");
  // The same title appears raw in the subject, which is plain text, and escaped in the HTML body.
  EXPECT_EQ(mails[0].Subject, "Task <b>bold</b>");
  EXPECT_EQ(mails[0].HTML, "<p>&lt;b&gt;bold&lt;/b&gt;</p>");
  EXPECT_EQ(mails[0].From.Address, app->Settings()->snapshot().Meta.SenderAddress);
  // The mail was built from the record's values before retention removed it, so the record is gone
  // while the mail is complete.
  EXPECT_EQ(reload(a), nullptr);
}

TEST_F(ActionsTest, FailedMailKeepsTheRecord) {
  auto a = task("a", "open", "ann@example.com");
  // Makes the fixture's mail hook return "smtp down", so notify fails and the retention after it
  // must not run.
  failMail = true;
  auto r = execute(*app, job(R"({"actions":[{"type":"notify","to":"{{owner}}","subject":"s","body":"b"},)"
                             R"({"type":"retention"}]})",
                             kOpen));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("notify send: smtp down"), std::string::npos) << r.error().message();
  EXPECT_NE(reload(a), nullptr);
}

TEST_F(ActionsTest, NotifyRefusals) {
  struct Case {
    const char* owner;
    const char* subject;
    const char* want;
  };
  const Case cases[] = {
      {"", "s", "notify: \"\" did not resolve to an email address"},
      {"not an address", "s", "notify: \"not an address\" did not resolve to an email address"},
      {"ann@example.com\r\nBcc: x@y.z", "s", "notify: recipient contains a line break"},
      {"ann@example.com", "{{title}}", "notify: subject contains a line break"},
  };
  // Each task's title holds a line break, but only the last case puts the title into the subject.
  // The first three fail on the recipient, which is checked before the subject.
  for (const auto& c : cases) {
    auto r = task("line\nbreak", "open", c.owner);
    actionItem notify{.type = "notify", .to = "{{owner}}", .subject = c.subject, .body = "b"};
    auto st = applyToRecord(*app, {notify}, false, r);
    ASSERT_FALSE(st) << c.owner;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // All four refusals happen before a mail client is asked for, so no mail may have been caught.
  EXPECT_TRUE(sentMails().empty());
}

TEST_F(ActionsTest, InsertCopiesValues) {
  auto source = task("source");
  actionItem insert{.type = "insert",
                    .collection = "tasks",
                    .values = {{.field = "title", .from = "title"},
                               {.field = "owner", .from = "missing"},
                               {.field = "status", .value = qs::Any("done")}}};
  ASSERT_TRUE(applyToRecord(*app, {insert}, false, source));
  // The source task is open, so filtering on "done" finds just the inserted copy, whose status
  // came from the literal value.
  auto copies = app->FindRecordsByFilter(collection("tasks"), "status = 'done'");
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), 1u);
  EXPECT_EQ((*copies)[0]->GetString("title"), "source");
  // "missing" is no field of the source; copying from it leaves the owner empty and does not fail
  // the insert.
  EXPECT_EQ((*copies)[0]->GetString("owner"), "");
}

TEST_F(ActionsTest, WriteLastRun) {
  auto row = cronRow("nightly", "daily", R"({"actions":[]})", "{}");
  writeLastRun(*app, row->Id, 7);
  auto stored = app->FindRecordById(kCronsCollection, row->Id);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)->GetInt("lastRunAffected"), 7);
  // The stored time is the moment of the write and can't be predicted, so the test only asks that
  // it was set.
  EXPECT_FALSE((*stored)->GetDateTime("lastRunAt").IsZero());
  writeLastRun(*app, "missingrecordid", 1);  // nothing to write, nothing fails
}

TEST(Interpolate, PlaceholderForms) {
  // Covered through records above; the pattern itself: blanks inside the
  // braces, names with underscores, and text that only looks similar.
  auto c = qs::core::NewBaseCollection("t");
  auto f = std::make_shared<qs::core::TextField>();
  f->Name = "a_b";
  c->Fields.Add(f);
  auto r = qs::core::NewRecord(c);
  r->Set("a_b", "V&");
  // The first two forms are replaced, blanks included. Single braces and a name starting with a
  // digit do not match and stay as text. "{{unknown}}" does match, and a field the record lacks
  // gives empty text, hence nothing after the last bar.
  EXPECT_EQ(interpolate("{{a_b}}|{{  a_b }}|{a_b}|{{1x}}|{{unknown}}", *r, false), "V&|V&|{a_b}|{{1x}}|");
  EXPECT_EQ(interpolate("<i>{{a_b}}</i>", *r, true), "<i>V&amp;</i>");
}

}  // namespace
}  // namespace tavix::appcron
