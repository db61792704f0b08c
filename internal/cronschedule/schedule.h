#pragma once

// Where the fires of a function's schedule trigger fall, and the names that
// make each fire count once: the cursor of a (schedule, jitter) pair and the
// key of one fire. A function's fires land on one minute of the hour drawn
// from its id, so many apps with "daily" schedules do not all wake at once,
// and the same minute comes back after every restart.
//
// Schedules are "hourly", "daily", "weekly" and "monthly"; any other text
// is treated as "monthly". Everything is in UTC.

#include <chrono>
#include <string>
#include <string_view>

namespace tavix::cronschedule {

using TimePoint = std::chrono::sys_seconds;

// The minute of the hour the function's fires use: the first byte of the
// SHA-256 of its id modulo jitter + 1 when the jitter is above 0, else 0.
[[nodiscard]] int fireMinute(std::string_view functionId, int jitterMinutes);

// The five-field cron expression of the schedule at the function's minute:
// hourly "m * * * *", daily "m 2 * * *", weekly "m 3 * * 1", monthly
// "m 4 1 * *".
[[nodiscard]] std::string scheduleExpr(std::string_view functionId, std::string_view schedule, int jitterMinutes);

// The latest fire at or before `now` (whole seconds of zero).
[[nodiscard]] TimePoint mostRecentScheduleFire(std::string_view functionId, TimePoint now, std::string_view schedule,
                                               int jitterMinutes);

// 16 lower-case hexadecimal digits: the first 8 bytes of the SHA-256 of
// {"schedule":<schedule>,"jitterMinutes":<jitter>} (compact, the jitter
// always written). Triggers with the same pair share a cursor.
[[nodiscard]] std::string scheduleCursorID(std::string_view schedule, int jitterMinutes);

// "<function id>:<cursor id>:<fire time>", the time as 2026-01-05T03:17:00Z.
[[nodiscard]] std::string scheduledKey(std::string_view functionId, std::string_view cursorId, TimePoint fireAt);

// The fire time as it appears in keys and events (RFC 3339, UTC, no
// fraction).
[[nodiscard]] std::string formatFireTime(TimePoint t);

}  // namespace tavix::cronschedule
