#pragma once

// RFC 3339 times as the control plane reads and writes them: account and
// billing times, bandwidth bucket starts.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::control {

using SysSeconds = std::chrono::sys_seconds;

struct Rfc3339Time {
  SysSeconds seconds;      // the instant in UTC, whole seconds
  int64_t nanoseconds = 0;  // the fraction
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; none when the text is not of
// that form or names no valid date and time.
[[nodiscard]] std::optional<Rfc3339Time> parseRfc3339(std::string_view text);
// "YYYY-MM-DDTHH:MM:SSZ".
[[nodiscard]] std::string formatRfc3339(SysSeconds t);

// Whether `now` lies before the instant, compared in whole seconds and
// their fraction: a stored or client-given time may name any year up to
// 9999, beyond what the clock's nanosecond count holds, so converting it
// to the clock would overflow.
[[nodiscard]] bool instantBefore(std::chrono::system_clock::time_point now, const Rfc3339Time& t);
// Whether `now` lies before the instant of the text (instantBefore),
// false when it does not parse.
[[nodiscard]] bool beforeRfc3339(std::chrono::system_clock::time_point now, std::string_view text);

}  // namespace tavix::control
