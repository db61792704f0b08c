#pragma once

// The text forms a DateTime is read from. Form 0 is the canonical text form
// "YYYY-MM-DD HH:MM:SS.mmmZ" (exactly three fractional digits and the Z).
// Forms 1 to 24, tried in this order after it, take what other systems,
// forms and older rows hand in:
//
//   1  2024-05-17                          13  Fri May 17 08:30:00 2024
//   2  2024-05-17T08:30:00+02:00 (or Z)    14  Fri May 17 08:30:00 UTC 2024
//   3  2024-05-17T08:30:00                 15  Fri May 17 08:30:00 +0200 2024
//   4  Fri, 17 May 2024 08:30:00 +0200     16  2024-05-17 08:30:00+02:00 (or Z)
//   5  Fri, 17 May 2024 08:30:00 GMT       17  17 May 2024
//   6  17 May 24 08:30 +0200               18  2024-05-17 08:30:00 +02:00
//   7  17 May 24 08:30 GMT                 19  2024-05-17 08:30:00 +0200
//   8  Friday, 17-May-24 08:30:00 GMT      20  8:30AM            (1 Jan, year 0)
//   9  2024-05-17 08:30:00.123456789 +0200 CEST
//  10  2024-05-17T08:30:00+0200            21  May 17 08:30:00   (year 0)
//  11  2024-05-17 08:30:00+0200 (or Z)     22  May 17 08:30:00.000
//  12  2024-05-17 08:30:00                 23  May 17 08:30:00.000000
//                                          24  May 17 08:30:00.000000000
//
// Reading rules shared by all forms:
// - the whole text must be read; a blank of the form matches one or more
//   blanks; day and month names match without regard to case;
// - hours may have one digit; months, days (except the blank-padded day of
//   forms 13, 14, 21-24), minutes and seconds have two;
// - seconds may be followed by a fraction ("." or "," and digits; digits
//   past the ninth are ignored) in every form that has seconds;
// - two-digit years 69-99 are 19xx, 00-68 are 20xx; without a year the year
//   is 0; day names are read but not checked against the date;
// - a numeric offset is applied (the instant is the clock reading minus the
//   offset); a zone name (GMT, CEST, ...) is read but ignored, the reading
//   being taken as UTC.

#include <optional>
#include <string_view>

#include "framework/tools/types/date_time.h"

namespace qs::types::detail {

inline constexpr int kDateTimeFormCount = 24;

// Reads all of `text` in form `form` (0..kDateTimeFormCount).
[[nodiscard]] std::optional<DateTime> parseDateTimeForm(int form, std::string_view text);

// The first form (0..kDateTimeFormCount) that reads all of `text`, or -1.
[[nodiscard]] int firstDateTimeForm(std::string_view text);

// The reading of the first form that reads all of `text`.
[[nodiscard]] std::optional<DateTime> parseDateTimeText(std::string_view text);

}  // namespace qs::types::detail
