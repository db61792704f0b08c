#include "framework/tools/cast/cast.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

#include "framework/tools/json/json.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::cast {

namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// Plain decimal with the fewest digits that read back the same value.
std::string doubleText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return textfmt::formatFixed(textfmt::shortestDecimal(v));
}

// The "C" locale, so that the decimal point is always ".".
locale_t cLocale() {
  static locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// A floating-point literal: optional sign, decimal digits with an optional
// fraction and exponent, hexadecimal digits ("0x") with an optional
// fraction and a required "p" exponent, or inf / infinity / nan in any
// case (nan without a sign). Nothing else may surround it.
std::optional<double> parseFloatLiteral(std::string_view s, bool keepOverflow = false) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool negative = false;
  bool signed_ = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    signed_ = true;
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  if (equalsFoldAscii(body, "inf") || equalsFoldAscii(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equalsFoldAscii(body, "nan")) {
    if (signed_) return std::nullopt;
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Only digits, a point, exponents and hex digits may follow; this also
  // keeps strtod from skipping blanks or reading "nan(...)" forms.
  const char first = body.front();
  if (!(first >= '0' && first <= '9') && first != '.') return std::nullopt;
  const bool hex = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (hex && body.find_first_of("pP") == std::string_view::npos) return std::nullopt;
  for (char c : body) {
    const bool ok = (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E' ||
                    (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' || c == 'X' ||
                             c == 'p' || c == 'P'));
    if (!ok) return std::nullopt;
  }
  const std::string text(s);
  errno = 0;
  char* end = nullptr;
  const double v = strtod_l(text.c_str(), &end, cLocale());
  if (end != text.c_str() + text.size()) return std::nullopt;
  // Overflow is out of range; an underflow keeps its (tiny or zero) value.
  if (errno == ERANGE && std::isinf(v) && !keepOverflow) return std::nullopt;
  return v;
}

// An optionally signed decimal integer literal that fits in 64 bits.
std::optional<int64_t> parseIntLiteral(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

int64_t truncateToInt(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (v >= kLimit) return std::numeric_limits<int64_t>::max();
  if (v < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

std::string ToString(const Any& value) {
  switch (value.kind()) {
    case Any::Kind::Null: return {};
    case Any::Kind::String: return value.asString();
    case Any::Kind::Bool: return value.asBool() ? "true" : "false";
    case Any::Kind::Int: return std::to_string(value.asInt());
    case Any::Kind::Double: return doubleText(value.asDouble());
    case Any::Kind::Object: return value.asObject() ? value.asObject()->toString() : std::string();
    case Any::Kind::List:
    case Any::Kind::Map:
      return {};
  }
  return {};
}

double ToFloat(const Any& value) {
  switch (value.kind()) {
    case Any::Kind::Int: return static_cast<double>(value.asInt());
    case Any::Kind::Double: return value.asDouble();
    case Any::Kind::Bool: return value.asBool() ? 1 : 0;
    case Any::Kind::String: return parseFloatLiteral(value.asString()).value_or(0);
    default: return 0;
  }
}

double ToNumber(const Any& value) {
  if (const std::string* s = value.ifString()) return parseFloatLiteral(*s, true).value_or(0);
  return ToFloat(value);
}

int64_t ToInt(const Any& value) {
  if (const std::string* s = value.ifString()) {
    if (auto exact = parseIntLiteral(*s)) return *exact;
  }
  if (value.isInt()) return value.asInt();
  return truncateToInt(ToFloat(value));
}

bool ToBool(const Any& value) {
  switch (value.kind()) {
    case Any::Kind::Bool: return value.asBool();
    case Any::Kind::Int: return value.asInt() != 0;
    case Any::Kind::Double: return value.asDouble() != 0;
    case Any::Kind::String: {
      const std::string& s = value.asString();
      return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
    }
    default: return false;
  }
}

Any::Map ToStringMap(const Any& value) {
  if (const Any::Map* m = value.ifMap()) return *m;
  if (const std::string* s = value.ifString()) {
    auto parsed = json::parseAny(*s);
    if (parsed && parsed->isMap()) return parsed->asMap();
    return {};
  }
  if (value.isObject() && value.asObject()) {
    Any plain = value.asObject()->toAny();
    if (plain.isMap()) return plain.asMap();
  }
  return {};
}

}  // namespace qs::cast
