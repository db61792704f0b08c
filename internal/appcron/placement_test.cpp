/*
 * Checks the placement arithmetic with fixed hash values, the 32-bit hash with known vectors, and
 * the windows with 500 different seeds. It also shows which job fields aggregateHash depends on.
 * No app is needed, because the functions under test work on their arguments alone.
 */
#include "internal/appcron/placement.h"

#include <gtest/gtest.h>

#include "framework/tools/cron/schedule.h"

namespace tavix::appcron {
namespace {

TEST(Placement, KnownHash) {
  // h = 1000, jitter 9: minute 0, hour 4, weekday 2, day of month 5.
  struct Case {
    const char* schedule;
    const char* want;
  };
  // The hour is 1000 / 60 = 16, 16 % 6 = 4, and the weekday is 1000 / 7 = 142, 142 % 7 = 2. An
  // unknown schedule gets the daily form.
  const Case cases[] = {{"hourly", "0 * * * *"},
                        {"daily", "0 4 * * *"},
                        {"weekly", "0 4 * * 2"},
                        {"monthly", "0 4 5 * *"},
                        {"anything-else", "0 4 * * *"}};
  for (const auto& c : cases) EXPECT_EQ(placedExpr(1000, c.schedule, 9), c.want) << c.schedule;
  // Jitter 9 gives 1003 % 10 = 3; with jitter 0 the minute is 0 whatever the hash.
  EXPECT_EQ(placedExpr(1003, "hourly", 9), "3 * * * *");
  EXPECT_EQ(placedExpr(1003, "hourly", 0), "0 * * * *");
}

TEST(Placement, Fnv1a32Vectors) {
  // Empty input never enters the loop, so the starting value comes back unchanged.
  EXPECT_EQ(fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a32("foobar"), 0xbf9cf968u);
}

TEST(Placement, StaysInsideTheWindowsAndParses) {
  for (int i = 0; i < 500; ++i) {
    const std::string seed = "/data/app" + std::to_string(i) + ":job";
    const uint32_t h = fnv1a32(seed);
    EXPECT_LE(h % 60, 59u);
    // The monthly form carries minute, hour and day together, so one expression checks three
    // windows.
    const std::string expr = cronExpr(seed, "monthly", 59);
    int minute = -1, hour = -1, day = -1;
    ASSERT_EQ(std::sscanf(expr.c_str(), "%d %d %d * *", &minute, &hour, &day), 3) << expr;
    EXPECT_TRUE(minute >= 0 && minute <= 59) << expr;
    EXPECT_TRUE(hour >= 0 && hour <= 5) << expr;
    EXPECT_TRUE(day >= 1 && day <= 28) << expr;
    EXPECT_TRUE(qs::cron::NewSchedule(expr)) << expr;
  }
}

TEST(Placement, SeedDecides) {
  EXPECT_EQ(cronExpr("/a:job", "weekly", 30), cronExpr("/a:job", "weekly", 30));
  // Two data directories spread the same job id apart (for these seeds).
  EXPECT_NE(cronExpr("/srv/one:nightly", "weekly", 59), cronExpr("/srv/two:nightly", "weekly", 59));
}

TEST(AggregateHash, OverIdsAndSpecHashes) {
  EXPECT_EQ(aggregateHash({}), "cbf29ce484222325");
  cronJob a;
  a.JobID = "a";
  a.SpecHash = "1";
  cronJob b = a;
  b.SpecHash = "2";
  EXPECT_NE(aggregateHash({a}), aggregateHash({b}));
  // Order counts, which is why loadEnabledJobs sorts by jobId before the list is hashed.
  EXPECT_NE(aggregateHash({a, b}), aggregateHash({b, a}));
  cronJob renamed = a;
  renamed.Name = "other";
  renamed.Schedule = "hourly";
  // Name and schedule are not hashed, so reconcile notices a change to them only when the row's
  // SpecHash changes too.
  EXPECT_EQ(aggregateHash({a}), aggregateHash({renamed}));
}

}  // namespace
}  // namespace tavix::appcron
