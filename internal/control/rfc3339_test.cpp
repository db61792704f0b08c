/*
 * Runs parseRfc3339 over a table of accepted and refused texts, then formats the one shared
 * instant back to text.
 */
#include "internal/control/rfc3339.h"

#include <gtest/gtest.h>

namespace tavix::control {
namespace {

using namespace std::chrono;

TEST(Rfc3339, ParsesZonesAndFractionsAndRefusesTheRest) {
  const SysSeconds noon = sys_days(year(2026) / 3 / 1) + hours(12);
  struct Case {
    const char* text;
    std::optional<SysSeconds> want;
    int64_t nanos = 0;
  };
  // 14:30 at +02:30 and 07:00 at -05:00 are both 12:00 UTC, so the offset has to be subtracted,
  // not added.
  const std::vector<Case> cases = {
      {"2026-03-01T12:00:00Z", noon},
      {"2026-03-01t12:00:00z", noon},
      {"2026-03-01T14:30:00+02:30", noon},
      {"2026-03-01T07:00:00-05:00", noon},
      {"2026-03-01T12:00:00.25Z", noon, 250'000'000},
      {"2026-02-30T12:00:00Z", std::nullopt},
      {"2026-03-01 12:00:00Z", std::nullopt},
      {"2026-03-01T12:00:00", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01T12:00:00Z\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseRfc3339(c.text);
    // Refused cases end at the continue below; without it the empty result would be dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->seconds, *c.want) << c.text;
    EXPECT_EQ(got->nanoseconds, c.nanos) << c.text;
  }
  EXPECT_EQ(formatRfc3339(noon), "2026-03-01T12:00:00Z");
}

}  // namespace
}  // namespace tavix::control
