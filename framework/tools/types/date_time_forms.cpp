/*
 * Reads a text as an instant by trying a fixed table of layouts in order. Each layout string is
 * compiled once into a list of tokens; readLayout() runs them left to right, each token cutting
 * what it reads off the front of the text and storing it in a Reading, which is turned into UTC
 * seconds at the end. The first token that does not fit ends that layout, with no backtracking
 * inside it, so table order alone decides between layouts that fit the same text. The compiled
 * table is the one thing calls share, and it is not changed once built.
 */
#include "framework/tools/types/date_time_forms.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "framework/tools/types/civil_date.h"

namespace qs::types::detail {

namespace {

// Layouts are written as literal text with {element}s:
//   {YYYY} four-digit year        {YY} two-digit year
//   {MM} two-digit month          {Mon} month name, three letters
//   {DD} two-digit day            {_D} day, blank-padded or one/two digits
//   {Wdy} day name, three letters {Weekday} full day name
//   {hh} hour 0-23                {h} hour 0-12 (with {PM})
//   {mm} two-digit minute         {ss} two-digit second
//   {.000} {.000000} {.000000000} exactly that many fractional digits
//   {.999} optional fraction      {PM} "AM" or "PM"
//   {+hhmm} {+hh:mm} numeric offset, {Z+hhmm} {Z+hh:mm} the same or "Z"
//   {zone} zone name, read and ignored
constexpr std::array<std::string_view, kDateTimeFormCount + 1> kLayouts = {
    "{YYYY}-{MM}-{DD} {hh}:{mm}:{ss}{.000}Z",
    "{YYYY}-{MM}-{DD}",
    "{YYYY}-{MM}-{DD}T{hh}:{mm}:{ss}{Z+hh:mm}",
    "{YYYY}-{MM}-{DD}T{hh}:{mm}:{ss}",
    "{Wdy}, {DD} {Mon} {YYYY} {hh}:{mm}:{ss} {+hhmm}",
    "{Wdy}, {DD} {Mon} {YYYY} {hh}:{mm}:{ss} {zone}",
    "{DD} {Mon} {YY} {hh}:{mm} {+hhmm}",
    "{DD} {Mon} {YY} {hh}:{mm} {zone}",
    "{Weekday}, {DD}-{Mon}-{YY} {hh}:{mm}:{ss} {zone}",
    "{YYYY}-{MM}-{DD} {hh}:{mm}:{ss}{.999} {+hhmm} {zone}",
    "{YYYY}-{MM}-{DD}T{hh}:{mm}:{ss}{+hhmm}",
    "{YYYY}-{MM}-{DD} {hh}:{mm}:{ss}{Z+hhmm}",
    "{YYYY}-{MM}-{DD} {hh}:{mm}:{ss}",
    "{Wdy} {Mon} {_D} {hh}:{mm}:{ss} {YYYY}",
    "{Wdy} {Mon} {_D} {hh}:{mm}:{ss} {zone} {YYYY}",
    "{Wdy} {Mon} {DD} {hh}:{mm}:{ss} {+hhmm} {YYYY}",
    "{YYYY}-{MM}-{DD} {hh}:{mm}:{ss}{Z+hh:mm}",
    "{DD} {Mon} {YYYY}",
    "{YYYY}-{MM}-{DD} {hh}:{mm}:{ss} {+hh:mm}",
    "{YYYY}-{MM}-{DD} {hh}:{mm}:{ss} {+hhmm}",
    "{h}:{mm}{PM}",
    "{Mon} {_D} {hh}:{mm}:{ss}",
    "{Mon} {_D} {hh}:{mm}:{ss}{.000}",
    "{Mon} {_D} {hh}:{mm}:{ss}{.000000}",
    "{Mon} {_D} {hh}:{mm}:{ss}{.000000000}",
};

// One enumerator per way of reading, not per name in the layouts: the three exact fractions share
// FracExact and differ only in Token::digits.
enum class Element : uint8_t {
  Literal,
  Year4,
  Year2,
  Month2,
  MonthName,
  Day2,
  DayPadded,
  WeekdayAbbr,
  WeekdayName,
  Hour,
  Hour12,
  Minute,
  Second,
  FracExact,
  FracOptional,
  AmPm,
  Offset,
  OffsetColon,
  OffsetOrZ,
  OffsetColonOrZ,
  ZoneName,
};

// One step of a compiled layout. `literal` is a view into a kLayouts string; those are string
// literals, so the view stays valid for as long as the compiled table is kept.
struct Token {
  Element element;
  int digits = 0;             // FracExact: how many
  bool fractionNext = false;  // Second: a fraction element follows
  std::string_view literal;   // Literal: the text
};

struct ElementName {
  std::string_view name;
  Element element;
  int digits;
};

// compile() compares whole names, so "h" and "hh" cannot be confused and the order here is free.
// Each name used in kLayouts must be listed: an unlisted one yields no token, and its layout would
// then read texts that lack that part.
constexpr ElementName kElementNames[] = {
    {"YYYY", Element::Year4, 0},          {"YY", Element::Year2, 0},
    {"MM", Element::Month2, 0},           {"Mon", Element::MonthName, 0},
    {"DD", Element::Day2, 0},             {"_D", Element::DayPadded, 0},
    {"Wdy", Element::WeekdayAbbr, 0},     {"Weekday", Element::WeekdayName, 0},
    {"hh", Element::Hour, 0},             {"h", Element::Hour12, 0},
    {"mm", Element::Minute, 0},           {"ss", Element::Second, 0},
    {".000", Element::FracExact, 3},      {".000000", Element::FracExact, 6},
    {".000000000", Element::FracExact, 9}, {".999", Element::FracOptional, 0},
    {"PM", Element::AmPm, 0},             {"+hhmm", Element::Offset, 0},
    {"+hh:mm", Element::OffsetColon, 0},  {"Z+hhmm", Element::OffsetOrZ, 0},
    {"Z+hh:mm", Element::OffsetColonOrZ, 0}, {"zone", Element::ZoneName, 0},
};

// Splits a layout into literal runs and elements: "{DD} {Mon}" becomes Day2, Literal " ",
// MonthName. Each '{' needs its '}'; without one, `close + 1` would wrap to 0 and the loop would
// start over.
std::vector<Token> compile(std::string_view layout) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < layout.size()) {
    if (layout[i] != '{') {
      const size_t end = layout.find('{', i);
      const size_t stop = end == std::string_view::npos ? layout.size() : end;
      tokens.push_back({Element::Literal, 0, false, layout.substr(i, stop - i)});
      i = stop;
      continue;
    }
    const size_t close = layout.find('}', i);
    const std::string_view name = layout.substr(i + 1, close - i - 1);
    for (const ElementName& e : kElementNames) {
      if (e.name == name) {
        tokens.push_back({e.element, e.digits, false, {}});
        break;
      }
    }
    i = close + 1;
  }
  // A second pass, because a token's successor is known only once the list is complete. The last
  // token has none and keeps false. Only the Second element looks at the flag.
  for (size_t t = 0; t + 1 < tokens.size(); ++t) {
    const Element next = tokens[t + 1].element;
    tokens[t].fractionNext = next == Element::FracExact || next == Element::FracOptional;
  }
  return tokens;
}

const std::vector<std::vector<Token>>& compiledLayouts() {
  // Built on the first call; the language makes this initialisation thread-safe. Entry i is form
  // number i, so the order of kLayouts is part of the interface.
  static const std::vector<std::vector<Token>> layouts = [] {
    std::vector<std::vector<Token>> out;
    out.reserve(kLayouts.size());
    for (std::string_view layout : kLayouts) out.push_back(compile(layout));
    return out;
  }();
  return layouts;
}

// The index plus one is the month number, so the order matters.
constexpr std::string_view kMonthAbbr[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kWeekdayAbbr[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kWeekdayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};

// What a layout has read so far.
struct Reading {
  int64_t year = 0;
  // -1 means the layout has no such part. A day read as "00" stores 0, so it is not mistaken for
  // an absent day and is rejected later.
  int month = -1;
  int day = -1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanos = 0;
  bool am = false;
  bool pm = false;
  int64_t offsetSeconds = 0;
};

bool isDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// A separator without a digit after it is no fraction: in "08:30:00." the dot stays unread and the
// text is refused.
bool isFractionStart(std::string_view s) {
  return s.size() >= 2 && (s[0] == '.' || s[0] == ',') && isDigit(s, 1);
}

void cutBlanks(std::string_view& s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
}

// A blank of the layout matches a run of blanks (or the end of the text).
bool skipLiteral(std::string_view& value, std::string_view literal) {
  while (!literal.empty()) {
    if (literal.front() == ' ') {
      if (!value.empty() && value.front() != ' ') return false;
      // Both sides drop their whole run of blanks. In "Tue May  7" the single blank after the
      // month takes both, and the day element starts at "7".
      cutBlanks(literal);
      cutBlanks(value);
      continue;
    }
    if (value.empty() || value.front() != literal.front()) return false;
    literal.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// One or two digits; exactly two when `twoDigits`.
bool readNumber(std::string_view& s, bool twoDigits, int& out) {
  // Takes at most two digits: "8:30" gives 8 and leaves ":30", while "123" gives 12 and leaves "3"
  // for the next token to refuse.
  if (!isDigit(s, 0)) return false;
  if (!isDigit(s, 1)) {
    if (twoDigits) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Exactly `n` digits. `s` and `out` change only on success.
bool readDigits(std::string_view& s, size_t n, int64_t& out) {
  if (s.size() < n) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!isDigit(s, i)) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The index of the name that starts `s` (case ignored), consumed; or -1.
int readName(std::string_view& s, std::span<const std::string_view> names) {
  // No name in these tables is the start of another in the same table, so at most one can match
  // and the search order does not affect the result.
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    if (s.size() < name.size()) continue;
    bool same = true;
    for (size_t j = 0; j < name.size() && same; ++j) same = asciiLower(s[j]) == asciiLower(name[j]);
    if (same) {
      s.remove_prefix(name.size());
      return static_cast<int>(i);
    }
  }
  return -1;
}

// "." or "," and digits, `n` bytes in all; digits past the ninth are ignored.
int64_t fractionNanos(std::string_view s, size_t n) {
  // The callers have checked that the bytes are digits. Short fractions are padded to nine places:
  // for ".5", v is 5 and is multiplied by ten eight times, giving 500000000.
  int64_t v = 0;
  size_t i = 1;
  for (; i < n && i <= 9; ++i) v = v * 10 + (s[i] - '0');
  for (; i <= 9; ++i) v *= 10;
  return v;
}

// A signed hour offset as in "+3" or "-11" (hours up to 23); its length or 0.
size_t signedHourLength(std::string_view s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return 0;
  size_t i = 1;
  int64_t v = 0;
  while (isDigit(s, i)) {
    v = v * 10 + (s[i] - '0');
    // Stopping here also keeps long digit runs from overflowing. "+0200" counts as 200 and is
    // refused, so form 14 does not take it for a zone name and form 15 reads it as an offset.
    if (v > 23) return 0;
    ++i;
  }
  return i == 1 ? 0 : i;
}

// The length of a zone name at the start of `s`, or 0: "UTC", "GMT" with an
// optional signed hour, a signed hour alone, "ChST", "MeST", or three to
// five capitals of which a fourth or fifth must be a final "T" ("WITA"
// excepted).
size_t zoneNameLength(std::string_view s) {
  if (s.size() < 3) return 0;
  if (s.substr(0, 3) == "UTC") return 3;
  if (s.size() >= 4 && (s.substr(0, 4) == "ChST" || s.substr(0, 4) == "MeST")) return 4;
  // With an unusable hour only "GMT" is taken: "GMT+24" gives 3, and the "+24" left over makes the
  // layout fail.
  if (s.substr(0, 3) == "GMT") return 3 + signedHourLength(s.substr(3));
  if (s[0] == '+' || s[0] == '-') return signedHourLength(s);
  // Counting up to six is enough to tell a name that is too long: "CEST" gives 4 and ends in T,
  // six or more capitals reach the default case.
  size_t upper = 0;
  while (upper < 6 && upper < s.size() && s[upper] >= 'A' && s[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3: return 3;
    case 4: return s[3] == 'T' || s.substr(0, 4) == "WITA" ? 4 : 0;
    case 5: return s[4] == 'T' ? 5 : 0;
    default: return 0;
  }
}

// "+hhmm" or "+hh:mm" (hours up to 24, minutes up to 60).
bool readOffset(std::string_view& s, bool colon, int64_t& offsetSeconds) {
  const size_t length = colon ? 6 : 5;
  if (s.size() < length || (colon && s[3] != ':')) return false;
  const char sign = s[0];
  // These are separate views: readDigits() shortens them, not `s`, which is cut only once the
  // whole offset has proved good.
  std::string_view hours = s.substr(1, 2);
  std::string_view minutes = s.substr(colon ? 4 : 3, 2);
  int64_t hh = 0;
  int64_t mm = 0;
  if (!readDigits(hours, 2, hh) || !readDigits(minutes, 2, mm)) return false;
  if (hh > 24 || mm > 60 || (sign != '+' && sign != '-')) return false;
  // "-05:30" gives (5 * 60 + 30) * 60 * -1 = -19800.
  offsetSeconds = (hh * 60 + mm) * 60 * (sign == '-' ? -1 : 1);
  s.remove_prefix(length);
  return true;
}

// Reads one token from the front of `s` into `r`. On failure both may already be changed, as when
// month 13 is stored before its range is tested; readLayout() then drops them.
bool readElement(const Token& token, std::string_view& s, Reading& r) {
  switch (token.element) {
    case Element::Literal: return skipLiteral(s, token.literal);
    case Element::Year4: return readDigits(s, 4, r.year);
    case Element::Year2: {
      int64_t yy = 0;
      if (!readDigits(s, 2, yy)) return false;
      r.year = yy >= 69 ? 1900 + yy : 2000 + yy;
      return true;
    }
    case Element::Month2: return readNumber(s, true, r.month) && r.month >= 1 && r.month <= 12;
    case Element::MonthName: {
      const int m = readName(s, kMonthAbbr);
      r.month = m + 1;
      return m >= 0;
    }
    // Only the digits are checked here. The limit depends on month and year, and the year may come
    // last, as in "Fri May 17 08:30:00 2024".
    case Element::Day2: return readNumber(s, true, r.day);
    case Element::DayPadded:
      if (!s.empty() && s.front() == ' ') s.remove_prefix(1);
      return readNumber(s, false, r.day);
    case Element::WeekdayAbbr: return readName(s, kWeekdayAbbr) >= 0;
    case Element::WeekdayName: return readName(s, kWeekdayNames) >= 0;
    case Element::Hour: return readNumber(s, false, r.hour) && r.hour <= 23;
    case Element::Hour12: return readNumber(s, false, r.hour) && r.hour <= 12;
    case Element::Minute: return readNumber(s, true, r.minute) && r.minute <= 59;
    case Element::Second: {
      if (!readNumber(s, true, r.second) || r.second > 59) return false;
      // With a fraction element next, the fraction is left to it; taken here, form 0 would find no
      // ".123" for its {.000}. Layouts without such an element accept a fraction of any length at
      // this point.
      if (!token.fractionNext && isFractionStart(s)) {
        size_t n = 2;
        while (isDigit(s, n)) ++n;
        r.nanos = fractionNanos(s, n);
        s.remove_prefix(n);
      }
      return true;
    }
    case Element::FracExact: {
      // The digits plus the separator. Further digits stay in the text: form 0 reads ".123" of
      // ".123456Z" and then fails on "4" where it wants "Z".
      const size_t n = static_cast<size_t>(token.digits) + 1;
      if (s.size() < n || (s[0] != '.' && s[0] != ',')) return false;
      for (size_t i = 1; i < n; ++i)
        if (!isDigit(s, i)) return false;
      r.nanos = fractionNanos(s, n);
      s.remove_prefix(n);
      return true;
    }
    case Element::FracOptional: {
      if (!isFractionStart(s)) return true;
      size_t n = 2;
      while (isDigit(s, n)) ++n;
      r.nanos = fractionNanos(s, n);
      s.remove_prefix(n);
      return true;
    }
    case Element::AmPm: {
      if (s.size() < 2) return false;
      const std::string_view p = s.substr(0, 2);
      s.remove_prefix(2);
      r.pm = p == "PM";
      r.am = p == "AM";
      return r.am || r.pm;
    }
    case Element::OffsetOrZ:
    case Element::OffsetColonOrZ:
      if (!s.empty() && s.front() == 'Z') {
        s.remove_prefix(1);
        r.offsetSeconds = 0;
        return true;
      }
      return readOffset(s, token.element == Element::OffsetColonOrZ, r.offsetSeconds);
    case Element::Offset: return readOffset(s, false, r.offsetSeconds);
    case Element::OffsetColon: return readOffset(s, true, r.offsetSeconds);
    case Element::ZoneName: {
      // Only the length is used, so even the hour in "GMT+2" shifts nothing.
      const size_t n = zoneNameLength(s);
      s.remove_prefix(n);
      return n > 0;
    }
  }
  // Each enumerator returns inside the switch. One added without a case would end up here and make
  // its layouts fail.
  return false;
}

// Runs one compiled layout over the whole text. `text` is a copy of the view, so a failed try
// leaves the caller's text intact for the next layout.
std::optional<DateTime> readLayout(const std::vector<Token>& tokens, std::string_view text) {
  Reading r;
  for (const Token& token : tokens)
    if (!readElement(token, text, r)) return std::nullopt;
  if (!text.empty()) return std::nullopt;

  // 8 PM becomes 20 and 12 PM stays 12; 12 AM becomes 0, so "12:05AM" is 00:05.
  if (r.pm && r.hour < 12) r.hour += 12;
  if (r.am && r.hour == 12) r.hour = 0;
  if (r.month < 0) r.month = 1;
  if (r.day < 0) r.day = 1;
  // Must follow the defaults above, so that daysInMonth() gets a month from 1 to 12. Year 0 is a
  // leap year, so "Feb 29 08:30:00" passes.
  if (r.day < 1 || r.day > daysInMonth(r.year, r.month)) return std::nullopt;

  const int64_t days = daysFromCivil(r.year, r.month, r.day);
  // For 2024-05-17 08:30:00 this is 19860 * 86400 + 8 * 3600 + 30 * 60 = 1715934600.
  const int64_t clock = days * 86400 + r.hour * 3600 + r.minute * 60 + r.second;
  // Subtracting in seconds carries over the date by itself: 23:30 at -0100 becomes 00:30 of the
  // next day.
  return DateTime::fromUnix(clock - r.offsetSeconds, r.nanos);
}

}  // namespace

std::optional<DateTime> parseDateTimeForm(int form, std::string_view text) {
  // kDateTimeFormCount itself is a valid form, as the table holds one entry more, the canonical
  // form 0.
  if (form < 0 || form > kDateTimeFormCount) return std::nullopt;
  return readLayout(compiledLayouts()[static_cast<size_t>(form)], text);
}

// Does not return 22 to 24: form 21 reads a fraction of any length with its seconds and comes
// first. Those forms are reached through parseDateTimeForm().
int firstDateTimeForm(std::string_view text) {
  const auto& layouts = compiledLayouts();
  for (size_t i = 0; i < layouts.size(); ++i)
    if (readLayout(layouts[i], text)) return static_cast<int>(i);
  return -1;
}

// The same walk as firstDateTimeForm(), so both settle on the same form; this one keeps the
// reading instead of the index.
std::optional<DateTime> parseDateTimeText(std::string_view text) {
  for (const auto& layout : compiledLayouts())
    if (auto dt = readLayout(layout, text)) return dt;
  return std::nullopt;
}

}  // namespace qs::types::detail
