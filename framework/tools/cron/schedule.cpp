/*
 * Turns a cron expression into five bit sets and writes them as JSON. NewSchedule() swaps a macro
 * for its expansion, splits on spaces and hands each segment with its bounds to parseSegment(),
 * which splits on commas and lets parseItem() add the numbers of one item. The first error ends
 * the parse and is returned, so a caller never gets a half-filled schedule.
 */
#include "framework/tools/cron/schedule.h"

#include <array>
#include <bit>
#include <charconv>
#include <utility>

#include "framework/tools/json/json.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::cron {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kMacros{{
    {"@yearly", "0 0 1 1 *"},
    {"@annually", "0 0 1 1 *"},
    {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"},
    {"@daily", "0 0 * * *"},
    {"@midnight", "0 0 * * *"},
    {"@hourly", "0 * * * *"},
}};

// Empty parts are kept: "5," gives "5" and "", and an empty text gives one empty part. The callers
// rely on this to reject stray separators, and on the result having at least one element.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// A decimal integer with an optional sign.
Result<int64_t> parseNumber(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Requiring a digit here rejects a second sign, as in "+-5", and a sign with nothing after it.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') {
    return fail("invalid number " + textfmt::quote(s));
  }
  // Parse the magnitude as unsigned so "-9223372036854775808" still fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Checked before the range: from_chars consumes all the digits even on overflow, so a long
  // number with trailing letters is reported as invalid, not as out of range.
  if (end != digits.data() + digits.size()) return fail("invalid number " + textfmt::quote(s));
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return fail("number out of range " + textfmt::quote(s));
  }
  // Unsigned negation wraps, so a magnitude of 2^63 becomes the smallest int64_t without signed
  // overflow.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// Adds the numbers of one item to `set`, and only after every check has passed. The callers'
// bounds must stay within 0..63, because IntSet::insert() shifts by the value unchecked.
Status parseItem(std::string_view item, int64_t min, int64_t max, IntSet& set) {
  const std::vector<std::string_view> stepParts = split(item, '/');
  int64_t step = 1;
  if (stepParts.size() == 2) {
    QS_ASSIGN_OR_RETURN(step, parseNumber(stepParts[1]));
    if (step < 1 || step > max) {
      return fail("invalid segment step boundary - the step must be between 1 and the " +
                  std::to_string(max));
    }
  } else if (stepParts.size() > 2) {
    return fail("invalid segment step format - must be in the format */n or 1-30/n");
  }

  int64_t start = min;
  int64_t end = max;
  if (std::string_view range = stepParts[0]; range != "*") {
    const std::vector<std::string_view> bounds = split(range, '-');
    if (bounds.size() == 1) {
      // Only the step's value is tested, so "5/1" is accepted and means the same as "5", while
      // "5/2" fails.
      if (step != 1) {
        return fail(
            "invalid segment step - step > 1 could be used only with the wildcard or range format");
      }
      QS_ASSIGN_OR_RETURN(int64_t value, parseNumber(bounds[0]));
      if (value < min || value > max) {
        return fail("invalid segment value - must be between the min and max of the segment");
      }
      start = end = value;
    } else if (bounds.size() == 2) {
      // A minus sign always splits the range, so "-5" arrives here as "" and "5" and fails as an
      // invalid number.
      QS_ASSIGN_OR_RETURN(start, parseNumber(bounds[0]));
      if (start < min || start > max) {
        return fail("invalid segment range minimum - must be between " + std::to_string(min) +
                    " and " + std::to_string(max));
      }
      QS_ASSIGN_OR_RETURN(end, parseNumber(bounds[1]));
      if (end < start || end > max) {
        return fail("invalid segment range maximum - must be between " + std::to_string(start) +
                    " and " + std::to_string(max));
      }
    } else {
      return fail("invalid segment range format - the range must have 1 or 2 parts");
    }
  }

  // Steps count from the start of the range, not from zero: "1-30/10" gives 1, 11, 21 and stops as
  // 31 passes the end.
  for (int64_t v = start; v <= end; v += step) set.insert(static_cast<int>(v));
  return ok();
}

Result<IntSet> parseSegment(std::string_view segment, int64_t min, int64_t max) {
  IntSet set;
  // Items share one set, so overlaps and duplicates merge.
  for (std::string_view item : split(segment, ',')) QS_TRY(parseItem(item, min, max, set));
  return set;
}

void writeSet(json::Writer& w, std::string_view key, const IntSet& set) {
  w.key(key);
  w.beginArray();
  for (int v : set.values()) w.integer(v);
  w.endArray();
}

}  // namespace

size_t IntSet::size() const { return static_cast<size_t>(std::popcount(bits_)); }

std::vector<int> IntSet::values() const {
  std::vector<int> out;
  out.reserve(size());
  // rest & (rest - 1) clears the lowest set bit: 0b1010 yields 1, then 0b1000 yields 3, then the
  // loop ends.
  for (uint64_t rest = bits_; rest != 0; rest &= rest - 1) out.push_back(std::countr_zero(rest));
  return out;
}

Result<Schedule> NewSchedule(std::string_view expr) {
  // Macros match exactly, case and blanks included; anything else is parsed as a written
  // expression.
  for (const auto& [macro, expansion] : kMacros) {
    if (expr == macro) {
      expr = expansion;
      break;
    }
  }

  const std::vector<std::string_view> segments = split(expr, ' ');
  if (segments.size() != 5) {
    return fail(
        "invalid cron expression - must be a valid macro or to have exactly 5 space separated "
        "segments");
  }

  Schedule s;
  QS_ASSIGN_OR_RETURN(s.Minutes, parseSegment(segments[0], 0, 59));
  QS_ASSIGN_OR_RETURN(s.Hours, parseSegment(segments[1], 0, 23));
  QS_ASSIGN_OR_RETURN(s.Days, parseSegment(segments[2], 1, 31));
  QS_ASSIGN_OR_RETURN(s.Months, parseSegment(segments[3], 1, 12));
  QS_ASSIGN_OR_RETURN(s.DaysOfWeek, parseSegment(segments[4], 0, 6));
  // expr already holds the expansion if a macro was given, so this text is always the five-field
  // form.
  s.rawExpr_ = std::string(expr);
  return s;
}

std::string Schedule::MarshalJSON() const {
  json::Writer w;
  w.beginObject();
  writeSet(w, "minutes", Minutes);
  writeSet(w, "hours", Hours);
  writeSet(w, "days", Days);
  writeSet(w, "months", Months);
  writeSet(w, "daysOfWeek", DaysOfWeek);
  w.endObject();
  return w.take();
}

}  // namespace qs::cron
