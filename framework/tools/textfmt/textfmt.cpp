/*
 * Helpers for UTF-8 text, built on utf8proc, with formatters for numbers, dynamic values, URLs and
 * HTML. Functions that walk code points share decodeUtf8, which moves the caller's index forward
 * even on malformed input, so their loops end. Floating-point numbers pass through a Decimal:
 * shortestDecimal splits the double into digits and an exponent, then formatFixed or
 * formatExponent lays them out. Nothing is kept between calls.
 */
#include "framework/tools/textfmt/textfmt.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utf8proc.h>

namespace qs::textfmt {

// Decodes the code point at i and moves i past it; i must be below s.size(). A malformed sequence
// gives U+FFFD and skips a single byte. Callers that must tell this from a real U+FFFD in the text
// pass `valid`.
char32_t decodeUtf8(std::string_view s, size_t& i, bool* valid) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0 || cp < 0) {
    i += 1;
    if (valid) *valid = false;
    return 0xFFFD;
  }
  i += static_cast<size_t>(n);
  if (valid) *valid = true;
  return static_cast<char32_t>(cp);
}

// A malformed byte counts as one, so "a\xff" gives 2.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) (void)decodeUtf8(s, i);
  return n;
}

void appendUtf8(std::string& out, char32_t r) {
  utf8proc_uint8_t buf[4];
  // Surrogates and values above U+10FFFF are replaced first, so the output stays valid UTF-8 and
  // fits the four bytes of buf.
  if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(r))) r = 0xFFFD;
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
    default:
      break;
  }
  // The switch has already caught the spaces below U+0100, so the category lookup is left to
  // higher code points such as U+2003.
  if (r < 0x100) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_ZS: case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern would match at `start` without moving it, and the loop would not end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  // The search goes on behind the match in the source text, never in the replacement, so `to` may
  // contain `from`. Replacing "aa" by "b" in "aaa" gives "ba".
  for (size_t pos = text.find(from); pos != std::string_view::npos; pos = text.find(from, start)) {
    out.append(text, start, pos - start);
    out.append(to);
    start = pos + from.size();
  }
  out.append(text, start);
  return out;
}

// Finds both ends in one forward pass: begin is the start of the first code point that is not a
// space, end lies just past the last one. Malformed bytes count as text and are kept. The result
// points into s, so the storage behind s must outlive it.
std::string_view trimSpace(std::string_view s) {
  size_t begin = std::string_view::npos;
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    bool valid = false;
    const char32_t r = decodeUtf8(s, i, &valid);
    if (valid && isSpace(r)) continue;
    if (begin == std::string_view::npos) begin = at;
    end = i;
  }
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, end - begin);
}

namespace {

// The full case folding of one code point (at most three code points).
struct Folded {
  std::array<utf8proc_int32_t, 4> runes{};
  utf8proc_ssize_t size = 0;
  bool operator==(const Folded& o) const {
    if (size != o.size) return false;
    for (utf8proc_ssize_t i = 0; i < size; ++i) {
      if (runes[static_cast<size_t>(i)] != o.runes[static_cast<size_t>(i)]) return false;
    }
    return true;
  }
};

Folded fullFold(char32_t r) {
  Folded f;
  int boundclass = 0;
  f.size = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(r), f.runes.data(),
                                   static_cast<utf8proc_ssize_t>(f.runes.size()),
                                   UTF8PROC_CASEFOLD, &boundclass);
  // An error or a count beyond the buffer falls back to the code point itself. This keeps size
  // between 1 and 4, so the comparison stays inside the array.
  if (f.size < 1 || f.size > static_cast<utf8proc_ssize_t>(f.runes.size())) {
    f.runes[0] = static_cast<utf8proc_int32_t>(r);
    f.size = 1;
  }
  return f;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Two code points are equal under simple folding when they fold to the same
// text: a one-code-point folding is the simple one, and two code points
// whose longer full foldings coincide ("ẞ" and "ß") are simple case
// variants of each other. Turkic-only mappings (dotted capital I) are not
// part of the folding, so "İ" matches neither "i" nor "I".
bool runeEqualFold(char32_t a, char32_t b) {
  if (a == b) return true;
  if (a < 0x80 && b < 0x80) return asciiLower(static_cast<char>(a)) == asciiLower(static_cast<char>(b));
  return fullFold(a) == fullFold(b);
}


}  // namespace

// Compares code point by code point with a separate index for each side, because equal texts can
// differ in byte length: the Kelvin sign takes three bytes and matches the one-byte "k". For that
// reason sizes are not compared up front, and both sides must be used up at the end.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    // Two ASCII bytes fold alike only as ASCII letters do (the other
    // runes of their orbits, such as the Kelvin sign, are not ASCII).
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (asciiLower(static_cast<char>(ca)) != asciiLower(static_cast<char>(cb))) return false;
      ++i;
      ++j;
      continue;
    }
    // Malformed bytes decode to U+FFFD on both sides, so two different ones compare equal.
    const char32_t ra = textfmt::decodeUtf8(a, i);
    const char32_t rb = textfmt::decodeUtf8(b, j);
    if (!runeEqualFold(ra, rb)) return false;
  }
  return i == a.size() && j == b.size();
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 sequences are 0x80 or above and never fall in this range, so other
    // letters pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so unlike in equalFold a size difference settles the answer.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::string toUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    bool valid = false;
    const char32_t r = textfmt::decodeUtf8(s, i, &valid);
    if (!valid) {
      // Malformed bytes are copied as they are instead of turning into U+FFFD.
      out.append(s.substr(at, i - at));
      continue;
    }
    textfmt::appendUtf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r))));
  }
  return out;
}


namespace {

bool isPrint(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7f) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void appendHex(std::string& out, const char* prefix, uint32_t v, int width) {
  // Enough for the longest use here: a two-character prefix, eight digits and the terminating
  // zero.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, width, v);
  out += buf;
}

void appendEscapedRune(std::string& out, char32_t r, char quoteChar) {
  // Must come before the isPrint test, since quotes and backslashes are printable and would go out
  // unescaped. Only the quote character in use is escaped: a double quote inside single quotes
  // stays plain.
  if (r == static_cast<char32_t>(quoteChar) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (isPrint(r)) {
    appendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7f) appendHex(out, "\\x", r, 2);
  else if (r < 0x10000) appendHex(out, "\\u", r, 4);
  else appendHex(out, "\\U", r, 8);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    bool valid = true;
    char32_t r = decodeUtf8(s, i, &valid);
    if (!valid) {
      // The raw byte is shown, as in "\xff", which keeps malformed input distinct from a real
      // U+FFFD; that one is printable and is written as itself.
      appendHex(out, "\\x", static_cast<unsigned char>(s[start]), 2);
      continue;
    }
    appendEscapedRune(out, r, '"');
  }
  out.push_back('"');
  return out;
}

std::string quoteRune(char32_t r) {
  std::string out = "'";
  if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(r))) r = 0xFFFD;
  appendEscapedRune(out, r, '\'');
  out.push_back('\'');
  return out;
}

// Splits v into its sign, the fewest digits that read back as the same double, and the power of
// ten of the first digit: 1234.5 prints as "1.2345e+03" and gives digits "12345" with exp10 3. v
// must be finite, since infinities and NaN print without an exponent; formatFloat handles those
// first.
Decimal shortestDecimal(double v) {
  Decimal d;
  // signbit also sees the sign of -0.0, which a comparison with zero would miss.
  d.negative = std::signbit(v);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t epos = sci.find('e');
  for (char ch : sci.substr(0, epos))
    if (ch != '.') d.digits.push_back(ch);
  int e = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), e);
  d.exp10 = e;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Places the decimal point by exp10. Digits "5" with exp10 -3 give "0.005", "12" with 3 gives
// "1200", and "12345" with 3 gives "1234.5". Whole numbers get no point.
std::string formatFixed(const Decimal& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  if (d.exp10 < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp10 - 1), '0');
    out += d.digits;
    return out;
  }
  const int intDigits = d.exp10 + 1;
  if (n <= intDigits) {
    out += d.digits;
    out.append(static_cast<size_t>(intDigits - n), '0');
    return out;
  }
  out.append(d.digits, 0, static_cast<size_t>(intDigits));
  out.push_back('.');
  out.append(d.digits, static_cast<size_t>(intDigits));
  return out;
}

// Writes one digit before the point and pads the exponent with zeros to minExpDigits: "12" with
// exp10 7 and a minimum of 2 gives "1.2e+07". Longer exponents are kept whole. The digits must not
// be empty.
std::string formatExponent(const Decimal& d, int minExpDigits) {
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out.push_back(d.exp10 < 0 ? '-' : '+');
  std::string e = std::to_string(d.exp10 < 0 ? -d.exp10 : d.exp10);
  if (static_cast<int>(e.size()) < minExpDigits) out.append(static_cast<size_t>(minExpDigits) - e.size(), '0');
  out += e;
  return out;
}

std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const Decimal d = shortestDecimal(v);
  // Magnitudes from 0.0001 up to but not including 1000000 are written in fixed form; 1000000
  // becomes "1e+06" and 0.00001 becomes "1e-05".
  if (v != 0 && (d.exp10 < -4 || d.exp10 >= 6)) return formatExponent(d, 2);
  return formatFixed(d);
}

std::string formatList(std::span<const std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

// Nested lists and maps are formatted by recursion. Strings are not quoted, so the text cannot be
// parsed back: a list of "a b" and a list of "a" and "b" both give "[a b]".
std::string formatValue(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::Null: return "<nil>";
    case Any::Kind::Bool: return v.asBool() ? "true" : "false";
    case Any::Kind::Int: return std::to_string(v.asInt());
    case Any::Kind::Double: return formatFloat(v.asDouble());
    case Any::Kind::String: return v.asString();
    case Any::Kind::List: {
      std::string out = "[";
      bool first = true;
      for (const Any& item : v.asList()) {
        if (!first) out.push_back(' ');
        first = false;
        out += formatValue(item);
      }
      return out + "]";
    }
    case Any::Kind::Map: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, item] : v.asMap()) {
        if (!first) out.push_back(' ');
        first = false;
        out += k;
        out.push_back(':');
        out += formatValue(item);
      }
      return out + "]";
    }
    case Any::Kind::Object: return v.asObject() ? v.asObject()->toString() : "<nil>";
  }
  return {};
}

// Decodes "+" to a space and "%41" to 4 * 16 + 1 = 65, "A". One malformed escape rejects the whole
// text with nullopt. The decoded bytes are not checked to be UTF-8.
std::optional<std::string> unescapeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // The bounds checks turn an escape cut off by the end of the text, such as "%4", into -1 and
      // so into a failure.
      const int hi = i + 1 < s.size() ? hexDigitValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Reads the input once, so the ampersands it inserts are not escaped again; running it twice over
// the same text would do that.
void appendEscapedHTML(std::string& out, std::string_view text) {
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += ch;
    }
  }
}

std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscapedHTML(out, text);
  return out;
}

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes must be unsigned: a negative char shifted right would index before kHex. Every byte
  // outside the plain set is encoded on its own, so a space becomes "%20" and "é" becomes
  // "%C3%A9".
  for (unsigned char b : s) {
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '.' || b == '_' || b == '~';
    if (plain) {
      out += static_cast<char>(b);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  }
  return out;
}

}  // namespace qs::textfmt
