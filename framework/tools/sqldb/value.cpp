/*
 * Reads a Value as text, integer, real, truth, dynamic value or log literal, and turns dynamic
 * values into Values for binding. Each reading switches on the variant index, which follows the
 * alternatives declared in the header (1 integer, 2 real, 3 text, 4 blob), so reordering them
 * means changing every switch here. Text and blob bytes go through the same parsers, and
 * unparsable content reads as zero or false. Row finds values by scanning the shared column names.
 */
#include "framework/tools/sqldb/value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "framework/tools/json/json.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::sqldb {
namespace {

std::string_view trimAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The whole trimmed text must be consumed: "12abc", "" and values beyond int64 give nullopt. The
// plus sign is dropped first because from_chars does not accept one.
std::optional<int64_t> parseInt(std::string_view s) {
  s = trimAscii(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<double> parseDouble(std::string_view s) {
  s = trimAscii(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A double truncated toward zero, saturated at the int64 range (NaN is 0).
int64_t truncateToInt(double d) {
  if (std::isnan(d)) return 0;
  // The literal rounds to 2^63 as a double, one above the largest int64, so >= stops a cast that
  // would be undefined.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

int64_t textToInt(std::string_view s) {
  // Integers are tried first because a double would round large ones: "9007199254740993" would
  // come back as 9007199254740992. Text such as "3.5" or an integer beyond int64 falls to the
  // double parse, giving 3 or the saturated limit.
  if (auto i = parseInt(s)) return *i;
  if (auto d = parseDouble(s)) return truncateToInt(*d);
  return 0;
}

// Matches exact spellings without trimming, so "17" and " 1 " are false although toInt reads them
// as 17 and 1.
bool textToBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

}  // namespace

std::string Value::toText() const {
  switch (v_.index()) {
    case 1: return std::to_string(asInt());
    case 2: return textfmt::formatFloat(asDouble());
    case 3: return asText();
    case 4: return asBlob().bytes;
    default: return {};
  }
}

int64_t Value::toInt() const {
  switch (v_.index()) {
    case 1: return asInt();
    case 2: return truncateToInt(asDouble());
    case 3: return textToInt(asText());
    case 4: return textToInt(asBlob().bytes);
    default: return 0;
  }
}

double Value::toDouble() const {
  switch (v_.index()) {
    case 1: return static_cast<double>(asInt());
    case 2: return asDouble();
    case 3: return parseDouble(asText()).value_or(0);
    case 4: return parseDouble(asBlob().bytes).value_or(0);
    default: return 0;
  }
}

bool Value::toBool() const {
  switch (v_.index()) {
    case 1: return asInt() != 0;
    // NaN compares unequal to 0 and so reads as true, while toInt gives 0 for it.
    case 2: return asDouble() != 0;
    case 3: return textToBool(asText());
    case 4: return textToBool(asBlob().bytes);
    default: return false;
  }
}

Any Value::toAny() const {
  switch (v_.index()) {
    case 1: return Any(asInt());
    case 2: return Any(asDouble());
    case 3: return Any(asText());
    case 4: return Any(asBlob().bytes);
    default: return Any();
  }
}

std::string Value::debugString() const {
  switch (v_.index()) {
    case 1: return std::to_string(asInt());
    case 2: return textfmt::formatFloat(asDouble());
    case 3: {
      std::string out = "'";
      for (char c : asText()) {
        // A quote inside the text is doubled, so it's becomes 'it''s'.
        if (c == '\'') out += '\'';
        out += c;
      }
      out += '\'';
      return out;
    }
    case 4: {
      static constexpr char kHex[] = "0123456789ABCDEF";
      std::string out = "X'";
      // Unsigned, so that a byte above 0x7F cannot become a negative index into kHex.
      for (unsigned char c : asBlob().bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      out += '\'';
      return out;
    }
    default: return "NULL";
  }
}

Value fromAny(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::Null: return Value();
    case Any::Kind::Bool: return Value(v.asBool());
    case Any::Kind::Int: return Value(static_cast<long long>(v.asInt()));
    case Any::Kind::Double: return Value(v.asDouble());
    case Any::Kind::String: return Value(v.asString());
    case Any::Kind::List:
    case Any::Kind::Map: {
      auto text = json::marshal(v);
      if (text) return Value(std::move(*text));
      // When marshalling fails, the value is still bound, as its formatted text.
      return Value(textfmt::formatValue(v));
    }
    case Any::Kind::Object: {
      const auto& obj = v.asObject();
      // The null pointer test must come first, since the calls after it go through obj.
      if (!obj || obj->storesAsNull()) return Value();
      if (auto text = obj->jsonText()) return Value(std::move(*text));
      return Value(obj->toString());
    }
  }
  return Value();
}

const Value* Row::get(std::string_view column) const {
  if (!columns_) return nullptr;
  const auto& names = *columns_;
  // Bounded by both lengths, so a name without a matching value counts as absent. The returned
  // pointer refers into this row's own values.
  for (size_t i = 0; i < names.size() && i < values_.size(); ++i) {
    if (names[i] == column) return &values_[i];
  }
  return nullptr;
}

const Value& Row::operator[](std::string_view column) const {
  // A static NULL keeps the returned reference valid when the column is absent. Callers that must
  // tell absent from a stored NULL use get().
  static const Value kNull;
  const Value* v = get(column);
  return v ? *v : kNull;
}

const std::vector<std::string>& Row::columns() const {
  static const std::vector<std::string> kNone;
  return columns_ ? *columns_ : kNone;
}

}  // namespace qs::sqldb
