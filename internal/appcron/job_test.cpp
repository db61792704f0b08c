/*
 * Checks the collection name rule, the JSON decoders and the conversion of a record to a job. The
 * name and decoder tests work on plain strings, while the record test takes its rows from the
 * CronAppTest fixture. Failures are checked as well as successes, and for records also the start
 * of the message.
 */
#include "internal/appcron/job.h"

#include <gtest/gtest.h>

#include "internal/appcron/appcron_test_support.h"

namespace tavix::appcron {
namespace {

TEST(AllowedCollectionName, Rules) {
  struct Case {
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"tasks", true},      {"Tasks_2", true},   {"qsc_123", false}, {"qsc_x", true}, {"qs_crons", false},
      {"QS_things", false}, {"_superusers", false}, {"1tasks", false}, {"ta-sks", false}, {"", false},
      {"tasks ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowedCollectionName(c.name), c.want) << c.name;
}

TEST(DecodeAction, ShapeAndErrors) {
  // "MAXPERRUN" shows that keys match in any letter case: its 5 has to arrive in maxPerRun.
  auto a = decodeAction(R"({"dateField":"created","olderThanDays":30,"MAXPERRUN":5,)"
                        R"("actions":[{"type":"transition","set":{"field":"status","value":true}},)"
                        R"({"type":"insert","collection":"log","values":[{"field":"n","from":"title"}]}]})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->olderThanDays, 30);
  EXPECT_EQ(a->maxPerRun, 5);
  ASSERT_EQ(a->actions.size(), 2u);
  EXPECT_EQ(a->actions[0].set->value, qs::Any(true));
  EXPECT_EQ(a->actions[1].values.at(0).from, "title");
  EXPECT_TRUE(decodeAction("null"));
  EXPECT_TRUE(decodeAction(""));
  // A string for a number, an object for a list and an array for a map must each fail instead of
  // falling back to a default.
  EXPECT_FALSE(decodeAction(R"({"olderThanDays":"x"})"));
  EXPECT_FALSE(decodeAction(R"({"actions":{}})"));
  EXPECT_FALSE(decodeCompiled(R"({"params":[]})"));
}

class JobFromRecordTest : public testing::CronAppTest {};

TEST_F(JobFromRecordTest, Checks) {
  struct Case {
    const char* schedule;
    int jitter;
    const char* action;
    const char* want;  // "" for a valid job
  };
  // Jitter 59 is the last value accepted; 60 and -1 lie just outside the range on either side.
  const Case cases[] = {
      {"daily", 0, "{}", ""},
      {"on-create", 0, "{}", ""},
      {"monthly", 59, "{}", ""},
      {"yearly", 0, "{}", "disallowed schedule \"yearly\""},
      {"daily", 60, "{}", "jitterMinutes must be between 0 and 59"},
      {"hourly", -1, "{}", "jitterMinutes must be between 0 and 59"},
      {"on-update", 5, "{}", "record-triggered jobs cannot use jitterMinutes"},
      {"daily", 0, R"({"maxPerRun":"many"})", "action: "},
  };
  for (const auto& c : cases) {
    // "daily" with jitter 0 appears twice in the table, so the counter is what keeps those two job
    // ids apart.
    auto row = cronRow(std::string("j-") + c.schedule + std::to_string(c.jitter) + std::to_string(++rows), c.schedule,
                       c.action, R"({"filter":"x"})", true, c.jitter);
    auto job = jobFromRecord(*row);
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(job) << c.schedule << ": " << job.error().message();
    } else {
      // Stops the test if the job was valid, since the next line reads an error that would not
      // exist.
      ASSERT_FALSE(job) << c.schedule;
      EXPECT_TRUE(job.error().message().starts_with(c.want)) << job.error().message();
    }
  }
}

}  // namespace
}  // namespace tavix::appcron
