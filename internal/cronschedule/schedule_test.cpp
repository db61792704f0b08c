/*
 * Checks the schedule functions against fixed ids and UTC times, with no clock read, so results do
 * not depend on when the tests run.
 */
#include "internal/cronschedule/schedule.h"

#include <gtest/gtest.h>

namespace tavix::cronschedule {
namespace {

using namespace std::chrono;

TimePoint at(int y, unsigned mo, unsigned d, int h, int mi) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi};
}

TEST(Schedule, FireMinuteComesFromTheIdWithinTheJitter) {
  EXPECT_EQ(fireMinute("nightly-report", 0), 0);
  // The first digest byte of "nightly-report" is 103.
  EXPECT_EQ(fireMinute("nightly-report", 59), 103 % 60);
  EXPECT_EQ(fireMinute("nightly-report", 9), 103 % 10);
  // Minute 43 is 103 % 60, the value checked above carried into the expression.
  EXPECT_EQ(scheduleExpr("nightly-report", "daily", 59), "43 2 * * *");
  EXPECT_EQ(scheduleExpr("nightly-report", "hourly", 0), "0 * * * *");
  EXPECT_EQ(scheduleExpr("nightly-report", "weekly", 0), "0 3 * * 1");
  EXPECT_EQ(scheduleExpr("nightly-report", "monthly", 0), "0 4 1 * *");
}

TEST(Schedule, MostRecentFire) {
  struct Case {
    const char* schedule;
    TimePoint now;
    TimePoint want;
  };
  // The rows sit mostly at the edges: a fire exactly at now, one still a minute ahead, and steps
  // back over a week, a month and a year.
  const Case cases[] = {
      {"hourly", at(2026, 1, 7, 10, 30), at(2026, 1, 7, 10, 0)},
      {"daily", at(2026, 1, 7, 2, 0), at(2026, 1, 7, 2, 0)},
      {"daily", at(2026, 1, 7, 1, 59), at(2026, 1, 6, 2, 0)},
      // 2026-01-11 is a Sunday: the Monday six days earlier.
      {"weekly", at(2026, 1, 11, 12, 0), at(2026, 1, 5, 3, 0)},
      // A Monday before 03:00: the Monday a week earlier.
      {"weekly", at(2026, 1, 12, 2, 0), at(2026, 1, 5, 3, 0)},
      {"monthly", at(2026, 3, 1, 3, 0), at(2026, 2, 1, 4, 0)},
      {"monthly", at(2026, 1, 1, 3, 0), at(2025, 12, 1, 4, 0)},
      {"monthly", at(2026, 3, 20, 0, 0), at(2026, 3, 1, 4, 0)},
  };
  for (const auto& c : cases) {
    // Jitter 0 puts each fire on the full hour, whatever the id.
    EXPECT_EQ(mostRecentScheduleFire("f", c.now, c.schedule, 0), c.want) << c.schedule << " " << formatFireTime(c.now);
  }
}

TEST(Schedule, CursorAndKey) {
  // The literal pins the hashed text byte for byte; a change to that text would rename the cursor
  // of the same pair.
  EXPECT_EQ(scheduleCursorID("daily", 0), "518e93774d2b04dd");
  EXPECT_NE(scheduleCursorID("daily", 5), scheduleCursorID("daily", 0));
  EXPECT_EQ(scheduledKey("report", "518e93774d2b04dd", at(2026, 1, 5, 3, 17)),
            "report:518e93774d2b04dd:2026-01-05T03:17:00Z");
}

}  // namespace
}  // namespace tavix::cronschedule
