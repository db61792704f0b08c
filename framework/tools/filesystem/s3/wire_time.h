#pragma once

// The time texts of S3 answers: RFC 3339 in XML bodies and the RFC 1123
// form of "Last-Modified". Both read into UTC; none for text of another
// form. A date the clock cannot hold (before 1677 or after 2262, the zero
// date 0001-01-01 that some servers send for "unknown" among them) reads as
// TimePoint{}, the unknown time.

#include <chrono>
#include <optional>
#include <string_view>

namespace qs::filesystem::s3 {

using TimePoint = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05Z", with optional fractional seconds and a numeric
// offset ("+02:00") in place of "Z"; "t" and "z" are accepted too.
[[nodiscard]] std::optional<TimePoint> parseRFC3339(std::string_view text);
// "Mon, 02 Jan 2006 15:04:05 GMT": the zone is an abbreviation of letters
// and read as UTC.
[[nodiscard]] std::optional<TimePoint> parseRFC1123(std::string_view text);

}  // namespace qs::filesystem::s3
