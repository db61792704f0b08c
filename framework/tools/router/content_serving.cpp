/*
 * Serves a file-like content over HTTP with conditional requests, byte ranges and a content type
 * found from the name or the first bytes. Both ServeContent overloads enter serveContent, which
 * first settles the preconditions, then the type, then the ranges, and sends the headers only when
 * the exact length is known. The validators compare against the Etag already present in the
 * response headers, so a caller must set it beforehand. Content is read by position, which lets
 * sniffing, single ranges and multipart answers share one file without rewinding it. The date
 * helpers serve both the headers sent and the conditions parsed.
 */
#include "framework/tools/router/content_serving.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "framework/tools/filesystem/mime.h"
#include "framework/tools/security/random.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/clock_range.h"

namespace qs::router {

namespace {

using Clock = std::chrono::system_clock;

// At most this many leading bytes are read to detect a type; shorter content is judged by what it
// has.
constexpr size_t kSniffLen = 512;
constexpr size_t kCopyChunk = 32 * 1024;
// A range at least this long is handed over to the connection when the
// content can outlive the handler; shorter ones are copied, as they fit
// the response's own buffer anyway.
constexpr int64_t kHandOverMin = 64 * 1024;

// Indexed by tm_wday, where Sunday is 0, and spelled out here because HTTP dates are English
// whatever the process locale is.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// Indexed by tm_mon, where January is 0. Parsing gives back the same index, so makeTime takes
// months from 0 to 11.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ---- extension table ------------------------------------------------------

const std::map<std::string, std::string, std::less<>>& builtinTypes() {
  // Keys are lower case with the leading dot, as TypeByExtension looks them up. This table is
  // asked first, so the system's file cannot change these types from one machine to another.
  static const std::map<std::string, std::string, std::less<>> types = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  return types;
}

// The system's table, read once.
const std::map<std::string, std::string, std::less<>>& systemTypes() {
  static const std::map<std::string, std::string, std::less<>> types = [] {
    std::map<std::string, std::string, std::less<>> out;
    // A missing or unreadable file makes the loop end at once and leaves an empty table, not an
    // error.
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string type;
      fields >> type;
      if (type.empty()) continue;
      if (type.starts_with("text/")) type += "; charset=utf-8";
      std::string ext;
      while (fields >> ext) {
        // The file lists extensions without a dot, so a line "image/bmp bmp" is stored under
        // ".bmp".
        std::string key(1, '.');
        key += textfmt::toLowerAscii(ext);
        // emplace does not overwrite: when two lines name the same extension, the earlier one
        // wins.
        out.emplace(std::move(key), type);
      }
    }
    return out;
  }();
  return types;
}

// The result includes the dot: "a.tar.gz" gives ".gz". A dot before the last slash belongs to a
// directory, so "site.d/readme" gives an empty string.
std::string extensionOf(std::string_view name) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return std::string(name.substr(dot));
}

// ---- dates ----------------------------------------------------------------

bool readDigits(std::string_view s, size_t& i, size_t count, int& out) {
  // Reads exactly count digits. The position and out change only on success, which lets
  // ParseHTTPTime try another width at the same place. With at most four digits asked for, v
  // cannot overflow.
  if (i + count > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < count; ++k) {
    const char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  i += count;
  out = v;
  return true;
}

// Moves i only over text that matched, so i never passes the end of s and substr cannot throw. At
// the end, substr gives an empty view and a non-empty literal fails.
bool readLiteral(std::string_view s, size_t& i, std::string_view literal) {
  if (s.substr(i, literal.size()) != literal) return false;
  i += literal.size();
  return true;
}

template <size_t N>
bool readName(std::string_view s, size_t& i, const char* const (&names)[N], int& index) {
  // Returns the first name that is a prefix of the rest. "Sunday" therefore matches the short name
  // "Sun" too, and it is the separator checked next that turns the long form away.
  for (size_t k = 0; k < N; ++k) {
    if (readLiteral(s, i, names[k])) {
      index = static_cast<int>(k);
      return true;
    }
  }
  return false;
}

// Takes two digits per field without checking their range; a text like 25:00:00 passes here and is
// refused by makeTime.
bool readClock(std::string_view s, size_t& i, int& h, int& m, int& sec) {
  return readDigits(s, i, 2, h) && readLiteral(s, i, ":") && readDigits(s, i, 2, m) && readLiteral(s, i, ":") &&
         readDigits(s, i, 2, sec);
}

// month counts from 0, as it comes from the kMonths index. Returns nothing for a day the month
// does not have or a clock value out of range, since timegm would otherwise roll it over into a
// different date.
std::optional<Clock::time_point> makeTime(int year, int month, int day, int h, int m, int s) {
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // By this rule 2000 is a leap year and 1900 is not, so 29 Feb 1900 is refused.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int maxDay = kMonthDays[month] + (month == 1 && leap ? 1 : 0);
  if (day < 1 || day > maxDay || h > 23 || m > 59 || s > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // Years before 1677 or after 2262 lie outside the clock: as a condition
  // date such a year is as good as the clock's first or last instant.
  return types::clampedClockTime(std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm))));
}

// ---- validators -----------------------------------------------------------

enum class Cond { None, True, False };

// One entity tag at the start of `s` (W/"x" or "x"), and what follows it.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  // Both returned views point into the caller's text, which must outlive them. From W/"a", "b" the
  // result is W/"a" and the rest starting at the comma. A pair of empty views means no valid tag.
  s = textfmt::trimSpace(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Inside the quotes a space, a control character or 0x7f ends the scan as malformed, while
    // bytes from 0x80 up are accepted.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

// A weak tag never matches here, even against itself: W/"a" and W/"a" give false. Only one opening
// quote needs checking because the two are already equal.
bool etagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }
// Ignores the weak mark on either side, so W/"a" matches "a".
bool etagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// The clock's epoch stands for an unknown modification time; date conditions are then skipped and
// no Last-Modified is sent.
bool isZeroTime(Clock::time_point t) { return t.time_since_epoch().count() == 0; }
// HTTP dates carry whole seconds. Without this cut, a file changed at 10:00:00.7 would look newer
// than its own Last-Modified of 10:00:00.
Clock::time_point truncateToSecond(Clock::time_point t) { return std::chrono::floor<std::chrono::seconds>(t); }
bool isGetOrHead(const Request& r) { return r.Method == "GET" || r.Method == "HEAD"; }

// One strong match in the list is enough. A malformed tag ends the scan, so tags after it are not
// considered and the result is False unless an earlier one matched.
Cond checkIfMatch(ResponseWriter& w, const Request& r) {
  const std::string header = r.Headers.Get("If-Match");
  std::string_view im = header;
  if (im.empty()) return Cond::None;
  const std::string etag = w.ResponseHeader().Get("Etag");
  for (;;) {
    im = textfmt::trimSpace(im);
    if (im.empty()) break;
    if (im[0] == ',') {
      im.remove_prefix(1);
      continue;
    }
    if (im[0] == '*') return Cond::True;
    auto [tag, rest] = scanETag(im);
    if (tag.empty()) break;
    if (etagStrongMatch(tag, etag)) return Cond::True;
    im = rest;
  }
  return Cond::False;
}

Cond checkIfUnmodifiedSince(const Request& r, Clock::time_point modTime) {
  const std::string ius = r.Headers.Get("If-Unmodified-Since");
  if (ius.empty() || isZeroTime(modTime)) return Cond::None;
  auto t = ParseHTTPTime(ius);
  if (!t) return Cond::None;
  // An equal second counts as unmodified.
  return truncateToSecond(modTime) <= *t ? Cond::True : Cond::False;
}

// False here means that a tag did match, so the client already has this content. Weak comparison
// suffices, since the question is only whether a cached copy may still be used.
Cond checkIfNoneMatch(ResponseWriter& w, const Request& r) {
  const std::string header = r.Headers.Get("If-None-Match");
  std::string_view buf = header;
  if (buf.empty()) return Cond::None;
  const std::string etag = w.ResponseHeader().Get("Etag");
  for (;;) {
    buf = textfmt::trimSpace(buf);
    if (buf.empty()) break;
    if (buf[0] == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf[0] == '*') return Cond::False;
    auto [tag, rest] = scanETag(buf);
    if (tag.empty()) break;
    if (etagWeakMatch(tag, etag)) return Cond::False;
    buf = rest;
  }
  return Cond::True;
}

// Applies to GET and HEAD alone. A date that does not parse is ignored, so the content is sent as
// if no condition had been given.
Cond checkIfModifiedSince(const Request& r, Clock::time_point modTime) {
  if (!isGetOrHead(r)) return Cond::None;
  const std::string ims = r.Headers.Get("If-Modified-Since");
  if (ims.empty() || isZeroTime(modTime)) return Cond::None;
  auto t = ParseHTTPTime(ims);
  if (!t) return Cond::None;
  return truncateToSecond(modTime) <= *t ? Cond::False : Cond::True;
}

// Decides whether a range still belongs to the version the client holds. Unlike the other date
// checks, an unknown time or unreadable date gives False, because joining parts of two versions
// would corrupt the client's copy.
Cond checkIfRange(ResponseWriter& w, const Request& r, Clock::time_point modTime) {
  if (!isGetOrHead(r)) return Cond::None;
  const std::string ir = r.Headers.Get("If-Range");
  if (ir.empty()) return Cond::None;
  auto [tag, rest] = scanETag(ir);
  if (!tag.empty()) return etagStrongMatch(tag, w.ResponseHeader().Get("Etag")) ? Cond::True : Cond::False;
  // Otherwise the value is a date, which must be the exact modification
  // second.
  if (isZeroTime(modTime)) return Cond::False;
  auto t = ParseHTTPTime(ir);
  if (!t) return Cond::False;
  return truncateToSecond(modTime) == *t ? Cond::True : Cond::False;
}

// Removes the headers that describe a body, as a 304 has none. Last-Modified goes as well when
// there is an Etag, the more exact validator.
void writeNotModified(ResponseWriter& w) {
  Header& h = w.ResponseHeader();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Answers the preconditions; true when the answer is complete. `range`
// becomes the Range header still to honour.
bool checkPreconditions(ResponseWriter& w, const Request& r, Clock::time_point modTime, std::string& range) {
  Cond c = checkIfMatch(w, r);
  // If-Match takes precedence: the date condition is looked at only when no If-Match header was
  // sent.
  if (c == Cond::None) c = checkIfUnmodifiedSince(r, modTime);
  if (c == Cond::False) {
    w.WriteHeader(412);
    return true;
  }
  switch (checkIfNoneMatch(w, r)) {
    case Cond::False:
      // A matching tag means "use your copy" for a read, but for other methods it means the
      // condition for acting has failed, hence 412.
      if (isGetOrHead(r)) {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::None:
      // Reached only without an If-None-Match header. When tags were sent and none matched, the
      // date is not asked, as it could call a changed file unmodified within the same second.
      if (checkIfModifiedSince(r, modTime) == Cond::False) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::True: break;
  }
  range = r.Headers.Get("Range");
  // A failed If-Range does not fail the request: the range is dropped and the whole content goes
  // out with 200.
  if (!range.empty() && checkIfRange(w, r, modTime) == Cond::False) range.clear();
  return false;
}

// ---- ranges ---------------------------------------------------------------

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  // The header's end is inclusive, hence the -1: start 0 and length 500 of 1000 bytes give "bytes
  // 0-499/1000".
  [[nodiscard]] std::string contentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

// Invalid is a malformed header; NoOverlap is a well-formed one that asks for no byte the content
// has. Both can end in a 416, but serveContent lets NoOverlap pass for empty content.
enum class RangeError { None, Invalid, NoOverlap };

// The whole text must be a number that fits int64_t: overflow and trailing characters are refused.
// from_chars accepts a minus sign, so the sign is checked separately; "bytes=--5" fails here.
bool parseNonNegative(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size() && out >= 0;
}

// A Range in a unit other than bytes is ignored, so the content goes out
// whole: an origin server must not refuse a unit it does not know. Unit
// names compare without regard to case.
RangeError parseRange(std::string_view s, int64_t size, std::vector<ByteRange>& ranges) {
  if (s.empty()) return RangeError::None;
  const size_t equals = s.find('=');
  // Tested before the missing equals sign: without one, substr takes the whole text, so "items" is
  // ignored as an unknown unit while a bare "bytes" goes on to be invalid.
  if (!textfmt::equalFoldAscii(s.substr(0, equals), "bytes")) return RangeError::None;
  if (equals == std::string_view::npos) return RangeError::Invalid;
  s.remove_prefix(equals + 1);
  bool noOverlap = false;
  while (true) {
    const size_t comma = s.find(',');
    std::string_view rangeText = textfmt::trimSpace(s.substr(0, comma));
    // Empty list items are skipped, so "0-1,,5-6" gives two ranges.
    if (!rangeText.empty()) {
      const size_t dash = rangeText.find('-');
      if (dash == std::string_view::npos) return RangeError::Invalid;
      const std::string_view first = textfmt::trimSpace(rangeText.substr(0, dash));
      const std::string_view last = textfmt::trimSpace(rangeText.substr(dash + 1));
      ByteRange r;
      bool add = true;
      if (first.empty()) {
        // A suffix: the last n bytes.
        int64_t n = 0;
        if (!parseNonNegative(last, n)) return RangeError::Invalid;
        if (n == 0) {
          noOverlap = true;  // asks for no byte at all
          add = false;
        } else {
          // A suffix longer than the content means all of it: the last 500 bytes of a 200-byte
          // file become start 0, length 200.
          n = std::min(n, size);
          r.start = size - n;
          r.length = n;
        }
      } else {
        int64_t from = 0;
        if (!parseNonNegative(first, from)) return RangeError::Invalid;
        if (from >= size) {
          noOverlap = true;
          add = false;
        } else {
          r.start = from;
          if (last.empty()) {
            r.length = size - from;
          } else {
            int64_t to = 0;
            if (!parseNonNegative(last, to) || from > to) return RangeError::Invalid;
            // An end past the content is cut, not refused: 0-999 of 500 bytes ends at 499 and has
            // length 500. The check from < size above keeps the length at 1 or more.
            to = std::min(to, size - 1);
            r.length = to - from + 1;
          }
        }
      }
      if (add) ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // Ranges that cannot be met are dropped as long as one other can be. A list with no items, such
  // as "bytes=", asks for nothing and counts as no range.
  if (noOverlap && ranges.empty()) return RangeError::NoOverlap;
  return RangeError::None;
}

// Headers that describe the content must go before the error text is sent, or its length and
// validators would be taken for those of the error. A Content-Range set by the caller stays and
// tells the client the real size.
void serveError(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.ResponseHeader();
  h.Del("Content-Length");
  h.Del("Etag");
  h.Del("Last-Modified");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

// `length` bytes of a shared content from `offset`, read in order.
class RangeBody final : public ReadCloser {
 public:
  // Holds a share of the content, so the file stays open until the connection has finished with
  // this body, even after the handler has returned.
  RangeBody(std::shared_ptr<FSFile> content, int64_t offset, int64_t length)
      : content_(std::move(content)), offset_(offset), left_(length) {}

  [[nodiscard]] Result<size_t> Read(char* buf, size_t len) override {
    if (left_ <= 0 || len == 0) return size_t{0};
    const auto want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(len)));
    QS_ASSIGN_OR_RETURN(size_t n, content_->ReadAt(buf, want, offset_));
    // The length was already promised to the client, so content that turns out shorter is an
    // error; returning 0 would look like a regular end.
    if (n == 0) return fail("content ended before its size");
    offset_ += static_cast<int64_t>(n);
    left_ -= static_cast<int64_t>(n);
    return n;
  }
  // Nothing to do here: the share of the content is given up when this object is destroyed.
  [[nodiscard]] Status Close() override { return ok(); }

 private:
  std::shared_ptr<FSFile> content_;
  int64_t offset_;
  int64_t left_;
};

// Sends `length` bytes from `offset`: handed over to the connection when
// `owner` (the content, shared) lets them be read after the handler,
// else copied.
Status copyRange(ResponseWriter& w, FSFile& content, const std::shared_ptr<FSFile>& owner, int64_t offset,
                 int64_t length) {
  // Without an owner the content may die with the handler, so it is copied before returning. The
  // hand-over is tried last in the condition because its success already passes the bytes on; when
  // the writer chain refuses, the copy below takes over.
  if (owner && length >= kHandOverMin &&
      handOverBodyWriterChain(w, std::make_shared<RangeBody>(owner, offset, length), length)) {
    return ok();
  }
  std::vector<char> buf(kCopyChunk);
  while (length > 0) {
    // Never asks for more than is left, so a file that grew meanwhile does not send bytes beyond
    // the declared length.
    const auto want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    QS_ASSIGN_OR_RETURN(size_t n, content.ReadAt(buf.data(), want, offset));
    if (n == 0) return fail("content ended before its size");
    QS_TRY(w.Write(std::string_view(buf.data(), n)));
    offset += static_cast<int64_t>(n);
    length -= static_cast<int64_t>(n);
  }
  return ok();
}

Result<std::string> sniff(FSFile& content, int64_t size) {
  std::string head(static_cast<size_t>(std::min<int64_t>(size, kSniffLen)), '\0');
  size_t got = 0;
  // ReadAt may return fewer bytes than asked, so reading goes on until the head is full or the
  // content ends.
  while (got < head.size()) {
    QS_ASSIGN_OR_RETURN(size_t n, content.ReadAt(head.data() + got, head.size() - got, static_cast<int64_t>(got)));
    if (n == 0) break;
    got += n;
  }
  head.resize(got);
  return filesystem::DetectMimeType(head);
}

}  // namespace

// Expects the leading dot and ignores case, so ".PNG" finds image/png. An empty result tells
// serveContent to look at the bytes instead.
std::string TypeByExtension(std::string_view extension) {
  if (extension.empty()) return {};
  const std::string lowered = textfmt::toLowerAscii(extension);
  const auto& builtin = builtinTypes();
  if (auto it = builtin.find(lowered); it != builtin.end()) return it->second;
  const auto& system = systemTypes();
  if (auto it = system.find(lowered); it != system.end()) return it->second;
  return {};
}

// Rounds down to the second, also for times before 1970, in line with truncateToSecond, so that a
// date sent out compares equal when the client returns it.
std::string FormatHTTPTime(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Tries the three date forms in turn, each from the start of the text, and requires the whole text
// to be used. The weekday must be a known name but is not compared with the date.
std::optional<Clock::time_point> ParseHTTPTime(std::string_view s) {
  int wday = 0, day = 0, month = 0, year = 0, h = 0, m = 0, sec = 0;
  size_t i = 0;
  // Sun, 06 Nov 1994 08:49:37 GMT
  if (readName(s, i, kDays, wday) && readLiteral(s, i, ", ") && readDigits(s, i, 2, day) &&
      readLiteral(s, i, " ") && readName(s, i, kMonths, month) && readLiteral(s, i, " ") &&
      readDigits(s, i, 4, year) && readLiteral(s, i, " ") && readClock(s, i, h, m, sec) &&
      readLiteral(s, i, " GMT") && i == s.size()) {
    return makeTime(year, month, day, h, m, sec);
  }
  // Sunday, 06-Nov-94 08:49:37 GMT
  i = 0;
  if (readName(s, i, kLongDays, wday) && readLiteral(s, i, ", ") && readDigits(s, i, 2, day) &&
      readLiteral(s, i, "-") && readName(s, i, kMonths, month) && readLiteral(s, i, "-") &&
      readDigits(s, i, 2, year) && readLiteral(s, i, " ") && readClock(s, i, h, m, sec) &&
      readLiteral(s, i, " GMT") && i == s.size()) {
    // Two-digit years pivot at 69: 94 means 1994 and 68 means 2068.
    return makeTime(year + (year >= 69 ? 1900 : 2000), month, day, h, m, sec);
  }
  // Sun Nov  6 08:49:37 1994
  i = 0;
  if (readName(s, i, kDays, wday) && readLiteral(s, i, " ") && readName(s, i, kMonths, month) &&
      readLiteral(s, i, " ")) {
    // This form pads a one-digit day with a space, as in "Nov  6". Unpadded days are tried with
    // two digits first, or 16 would be read as 1 and the rest would fail.
    if (i < s.size() && s[i] == ' ') {
      ++i;
      if (!readDigits(s, i, 1, day)) return std::nullopt;
    } else if (!readDigits(s, i, 2, day) && !readDigits(s, i, 1, day)) {
      return std::nullopt;
    }
    if (readLiteral(s, i, " ") && readClock(s, i, h, m, sec) && readLiteral(s, i, " ") &&
        readDigits(s, i, 4, year) && i == s.size()) {
      return makeTime(year, month, day, h, m, sec);
    }
  }
  return std::nullopt;
}

namespace {

// Shared by both overloads; content is what gets read here, and owner is null when it must not be
// used after the return. Once WriteHeader has run, a returned error can no longer change the
// status.
Status serveContent(ResponseWriter& w, const Request& r, std::string_view name, Clock::time_point modTime,
                    int64_t size, FSFile& content, const std::shared_ptr<FSFile>& owner) {
  // Set before the preconditions, so a 304 without an Etag still carries the date.
  if (!isZeroTime(modTime)) w.ResponseHeader().Set("Last-Modified", FormatHTTPTime(modTime));
  std::string rangeHeader;
  if (checkPreconditions(w, r, modTime, rangeHeader)) return ok();

  int code = 200;
  std::string ctype;
  // A Content-Type the caller has set wins, even an empty one, and no guess is made. The value is
  // kept in ctype because a multipart answer repeats it in each part.
  if (const auto* types = w.ResponseHeader().Values("Content-Type")) {
    if (!types->empty()) ctype = types->front();
  } else {
    ctype = TypeByExtension(extensionOf(name));
    if (ctype.empty()) {
      QS_ASSIGN_OR_RETURN(ctype, sniff(content, size));
    }
    w.ResponseHeader().Set("Content-Type", ctype);
  }

  std::vector<ByteRange> ranges;
  switch (parseRange(rangeHeader, size, ranges)) {
    case RangeError::None: break;
    case RangeError::NoOverlap:
      // Some clients send a range with every request; an empty content
      // simply goes out whole.
      if (size == 0) {
        ranges.clear();
        break;
      }
      w.ResponseHeader().Set("Content-Range", "bytes */" + std::to_string(size));
      serveError(w, "invalid range: failed to overlap", 416);
      return ok();
    case RangeError::Invalid: serveError(w, "invalid range", 416); return ok();
  }
  // Adds up the lengths to see whether ranges would cost more than the content itself: 0-99 and
  // 50-99 of 100 bytes come to 150, so all 100 are sent once with status 200.
  int64_t total = 0;
  for (const auto& range : ranges) total += range.length;
  // More bytes asked than the content holds (overlapping ranges): whole.
  if (total > size) ranges.clear();

  int64_t sendSize = size;
  std::string boundary;
  std::vector<std::string> partHeads;  // each part's delimiter and header
  std::string closing;
  if (ranges.size() == 1) {
    sendSize = ranges[0].length;
    code = 206;
    w.ResponseHeader().Set("Content-Range", ranges[0].contentRange(size));
  } else if (ranges.size() > 1) {
    code = 206;
    // The boundary must not occur in the content; 60 random hex digits make a clash practically
    // impossible without searching the data.
    boundary = security::RandomStringWithAlphabet(60, "0123456789abcdef");
    sendSize = 0;
    for (size_t k = 0; k < ranges.size(); ++k) {
      // Part heads are built before anything is sent, so their sizes can be counted in
      // Content-Length. Delimiters after the first begin with a line break that ends the previous
      // part's bytes.
      std::string head = (k == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      head += "Content-Range: " + ranges[k].contentRange(size) + "\r\n";
      head += "Content-Type: " + ctype + "\r\n\r\n";
      sendSize += static_cast<int64_t>(head.size()) + ranges[k].length;
      partHeads.push_back(std::move(head));
    }
    closing = "\r\n--" + boundary + "--\r\n";
    sendSize += static_cast<int64_t>(closing.size());
    // Replaces the content's own type, which has already been written into each part head.
    w.ResponseHeader().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }

  w.ResponseHeader().Set("Accept-Ranges", "bytes");
  // sendSize counts the bytes written here, so it is declared only when no Content-Encoding is
  // set.
  if (w.ResponseHeader().Get("Content-Encoding").empty()) {
    w.ResponseHeader().Set("Content-Length", std::to_string(sendSize));
  }
  w.WriteHeader(code);
  // Returns after the headers are complete, so HEAD reports the same status and length as GET
  // would.
  if (r.Method == "HEAD") return ok();

  if (ranges.empty()) return copyRange(w, content, owner, 0, size);
  if (ranges.size() == 1) return copyRange(w, content, owner, ranges[0].start, ranges[0].length);
  for (size_t k = 0; k < ranges.size(); ++k) {
    QS_TRY(w.Write(partHeads[k]));
    // Passes no owner, so parts are copied in place: their bytes must go out between their own
    // head and the next one, which a body handed over for later could not ensure.
    QS_TRY(copyRange(w, content, nullptr, ranges[k].start, ranges[k].length));
  }
  QS_TRY(w.Write(closing));
  return ok();
}

}  // namespace

// The content is only borrowed for the call, so no owner is passed and everything is sent before
// the return.
Status ServeContent(ResponseWriter& w, const Request& r, std::string_view name, Clock::time_point modTime,
                    int64_t size, FSFile& content) {
  return serveContent(w, r, name, modTime, size, content, nullptr);
}

// Shared ownership allows a long single range to be read by the connection after the handler has
// returned. content must not be null, as it is dereferenced here.
Status ServeContent(ResponseWriter& w, const Request& r, std::string_view name, Clock::time_point modTime,
                    int64_t size, std::shared_ptr<FSFile> content) {
  return serveContent(w, r, name, modTime, size, *content, content);
}

}  // namespace qs::router
