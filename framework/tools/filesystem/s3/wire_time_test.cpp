/*
 * Runs one table through both date readers: a row gives the text, the reader to use and the
 * answer. An expected nullopt stands for refused text, TimePoint{} for a well-formed date outside
 * the clock.
 */
#include "framework/tools/filesystem/s3/wire_time.h"

#include <gtest/gtest.h>

namespace qs::filesystem::s3 {
namespace {

using namespace std::chrono;

// Dates the clock cannot hold read as unknown (TimePoint{}), never as an
// overflowed instant; malformed text is still refused.
TEST(WireTimeTest, DatesOutsideTheClock) {
  struct Case {
    const char* text;
    bool rfc1123;
    std::optional<TimePoint> want;
  };
  const TimePoint y2024 = sys_days{year{2024} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  // The row ending in "30." is refused for its missing digits although its year is out of range
  // too, so form is judged before range. The rows with nine-digit fractions in 1677 and 2262 lie
  // at the ends of a signed 64-bit count of nanoseconds, and the 1678 row shows that dates just
  // inside are kept.
  const std::vector<Case> cases = {
      {"2024-01-02T03:04:05Z", false, y2024},
      {"2024-01-02T05:04:05+02:00", false, y2024},
      {"0001-01-01T00:00:00Z", false, TimePoint{}},
      {"4018-10-12T17:50:30Z", false, TimePoint{}},
      {"4018-10-12T17:50:30.", false, std::nullopt},
      {"1677-09-21T00:12:43.145224191Z", false, TimePoint{}},
      {"2262-04-11T23:47:16.854775807Z", false, TimePoint{}},
      {"1678-01-01T00:00:00Z", false, sys_days{year{1678} / 1 / 1}},
      {"2262-04-10T00:00:00.5-01:00", false, sys_days{year{2262} / 4 / 10} + hours{1} + milliseconds{500}},
      {"9999-12-31T23:59:59.999999999+23:59", false, TimePoint{}},
      {"0000-01-01T00:00:00-23:59", false, TimePoint{}},
      {"Tue, 02 Jan 2024 03:04:05 GMT", true, y2024},
      {"Mon, 02 Jan 1003 15:04:05 GMT", true, TimePoint{}},
      {"Mon, 01 Jan 0001 00:00:00 GMT", true, TimePoint{}},
      {"Fri, 31 Dec 9999 23:59:59 GMT", true, TimePoint{}},
      {"Mon, 02 Jan 1003 15:04:05", true, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<TimePoint> got = c.rfc1123 ? parseRFC1123(c.text) : parseRFC3339(c.text);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace
}  // namespace qs::filesystem::s3
