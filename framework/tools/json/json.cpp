/*
 * Writes values as compact JSON text and converts between Any and Boost.JSON values. The Writer
 * appends to one string and keeps two flags, needComma_ and afterKey_, from which each call works
 * out whether a comma is due, so calls must come in document order. The marshal functions run a
 * fresh Writer over a whole value and return the first error instead of text, for example on a
 * non-finite number. Indentation is a separate pass over finished text.
 */
#include "framework/tools/json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <boost/json.hpp>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four hex digits, so the code point must not exceed 0xffff. The callers pass
// single ASCII bytes and the separators U+2028 and U+2029.
void appendUnicodeEscape(std::string& out, uint32_t cp) {
  out += "\\u";
  out.push_back(kHex[(cp >> 12) & 0xf]);
  out.push_back(kHex[(cp >> 8) & 0xf]);
  out.push_back(kHex[(cp >> 4) & 0xf]);
  out.push_back(kHex[cp & 0xf]);
}

// Per byte, whether it is written as it is: printable ASCII other than the
// quote and the backslash, and, when HTML is escaped, other than < > &.
struct PlainBytes {
  // Row 1 is for escaped HTML. Entries from 0x80 up stay false, so a run of plain bytes stops
  // before a multi-byte sequence.
  bool plain[2][256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) {
      const bool always = c != '"' && c != '\\';
      plain[0][c] = always;
      plain[1][c] = always && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr PlainBytes kPlainBytes;

// Appends s as a quoted string, taking runs of plain ASCII, single bytes that need an escape, and
// multi-byte sequences in turn. The last are decoded to check them, but their original bytes are
// copied.
void appendQuoted(std::string& out, std::string_view s, bool escapeHTML) {
  const bool* plain = kPlainBytes.plain[escapeHTML ? 1 : 0];
  out.push_back('"');
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (plain[c]) {
        // Copy the run of plain ASCII at once.
        size_t j = i + 1;
        while (j < n && plain[static_cast<unsigned char>(s[j])]) ++j;
        out.append(s.data() + i, j - i);
        i = j;
        continue;
      }
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: appendUnicodeEscape(out, c); break;
      }
      ++i;
      continue;
    }
    const size_t start = i;
    bool ok = true;
    const char32_t r = textfmt::decodeUtf8(s, i, &ok);
    if (!ok) {
      // The loop relies on decodeUtf8 moving i forward on invalid input too; otherwise it would
      // not end.
      out += "\\ufffd";
      continue;
    }
    // Both are legal unescaped in JSON, but older JavaScript treats them as line ends inside
    // string literals.
    if (r == 0x2028 || r == 0x2029) {
      appendUnicodeEscape(out, r);
      continue;
    }
    out.append(s.data() + start, i - start);
  }
  out.push_back('"');
}

// Below it every integral double is exactly its integer, and no shorter
// decimal reads back as it: its shortest form is its integer's digits.
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

// Returns false and leaves out untouched for NaN and the infinities, which JSON cannot express.
bool appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  const double a = std::fabs(v);
  // Integral values (ids, counts, most record numbers) without the digit
  // search; -0 keeps its sign, so it takes the general path.
  if (a < kExactIntegers && v == std::trunc(v) && (v != 0 || !std::signbit(v))) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    out.append(buf, res.ptr);
    return true;
  }
  // What gets this far is a fraction, a value of at least 2^53 in size, or -0.
  const textfmt::Decimal d = textfmt::shortestDecimal(v);
  // Exponent form outside [1e-6, 1e21), with the shortest exponent ("1e-7").
  if (a != 0 && (a < 1e-6 || a >= 1e21)) out += textfmt::formatExponent(d, 1);
  else out += textfmt::formatFixed(d);
  return true;
}

Error unsupported(double v) {
  return Error("json: unsupported value: " + textfmt::formatFloat(v));
}

}  // namespace

// Comes before every value. After a key no comma is due, since the key has placed its own, and
// afterKey_ is used up so that it covers one value only. In [1,2] needComma_ is false before 1 and
// true before 2, which gives the single comma.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (needComma_) out_.push_back(',');
}

void Writer::null() {
  beforeValue();
  out_ += "null";
  needComma_ = true;
}

void Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  needComma_ = true;
}

void Writer::integer(int64_t v) {
  beforeValue();
  // The longest int64 takes 20 characters with its sign, and the largest uint64 also 20, so
  // to_chars cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  needComma_ = true;
}

void Writer::uinteger(uint64_t v) {
  beforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  needComma_ = true;
}

Status Writer::number(double v) {
  // Tested before beforeValue(), so a rejected number leaves neither a stray comma nor a changed
  // flag.
  if (!std::isfinite(v)) return fail(unsupported(v));
  beforeValue();
  appendNumber(out_, v);
  needComma_ = true;
  return ok();
}

void Writer::string(std::string_view v) {
  beforeValue();
  appendQuoted(out_, v, opts_.escapeHTML);
  needComma_ = true;
}

// The text is neither checked nor escaped, so it must be exactly one complete JSON value.
void Writer::raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  needComma_ = true;
}

void Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  needComma_ = false;
}

// Writes the comma that separates members, then sets afterKey_ so that the value behind the colon
// gets none.
void Writer::key(std::string_view k) {
  if (needComma_) out_.push_back(',');
  appendQuoted(out_, k, opts_.escapeHTML);
  out_.push_back(':');
  afterKey_ = true;
  needComma_ = false;
}

// Changes the flags as key() does but copies the text as it is: it must already be quoted, escaped
// and closed by its colon.
void Writer::quotedKey(std::string_view quotedWithColon) {
  if (needComma_) out_.push_back(',');
  out_.append(quotedWithColon);
  afterKey_ = true;
  needComma_ = false;
}

// A closed object counts as a finished value of its parent, so a following sibling gets a comma
// even if the object was empty. The same holds for arrays.
void Writer::endObject() {
  out_.push_back('}');
  needComma_ = true;
}

void Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  needComma_ = false;
}

void Writer::endArray() {
  out_.push_back(']');
  needComma_ = true;
}

// Recurses into lists and maps, so the call depth follows the nesting of the value. An error
// returns at once and leaves containers unclosed in the buffer, so the text is usable only after
// success.
Status Writer::value(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::Null: null(); return ok();
    case Any::Kind::Bool: boolean(v.asBool()); return ok();
    case Any::Kind::Int: integer(v.asInt()); return ok();
    case Any::Kind::Double: return number(v.asDouble());
    case Any::Kind::String: string(v.asString()); return ok();
    case Any::Kind::List:
      beginArray();
      for (const Any& item : v.asList()) QS_TRY(value(item));
      endArray();
      return ok();
    case Any::Kind::Map:
      return object(v.asMap());
    case Any::Kind::Object:
      if (!v.asObject()) {
        null();
        return ok();
      }
      // The forms are tried in order: the object streams itself into this writer, hands over
      // finished JSON text, or is converted to an Any that is written in its place. The null test
      // above must come first, as all three go through the pointer.
      if (const SelfWriting* self = v.asObject()->asSelfWriting()) return self->writeJSON(*this);
      if (auto own = v.asObject()->jsonText()) {
        raw(*own);
        return ok();
      }
      return value(v.asObject()->toAny());
  }
  return ok();
}

Status Writer::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: null(); return ok();
    case boost::json::kind::bool_: boolean(v.get_bool()); return ok();
    case boost::json::kind::int64: integer(v.get_int64()); return ok();
    case boost::json::kind::uint64: uinteger(v.get_uint64()); return ok();
    case boost::json::kind::double_: return number(v.get_double());
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      string(std::string_view(s.data(), s.size()));
      return ok();
    }
    case boost::json::kind::array:
      beginArray();
      for (const auto& item : v.get_array()) QS_TRY(value(item));
      endArray();
      return ok();
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      beginObject();
      // Sorts pointers to the members, which leaves the object itself in its own order. Keys
      // compare by bytes, so B comes before a.
      if (opts_.sortKeys) {
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(obj.size());
        for (const auto& kv : obj) members.push_back(&kv);
        std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) {
          return std::string_view(a->key().data(), a->key().size()) <
                 std::string_view(b->key().data(), b->key().size());
        });
        for (const auto* kv : members) {
          key(std::string_view(kv->key().data(), kv->key().size()));
          QS_TRY(value(kv->value()));
        }
      } else {
        for (const auto& kv : obj) {
          key(std::string_view(kv.key().data(), kv.key().size()));
          QS_TRY(value(kv.value()));
        }
      }
      endObject();
      return ok();
    }
  }
  return ok();
}

Result<std::string> marshal(const Any& v, WriteOptions opts) {
  Writer w(opts);
  QS_TRY(w.value(v));
  return w.take();
}

// Members follow the iteration order of the map; sortKeys is not consulted here.
Status Writer::object(const Any::Map& m) {
  beginObject();
  for (const auto& [k, item] : m) {
    key(k);
    QS_TRY(value(item));
  }
  endObject();
  return ok();
}

Result<std::string> marshalMap(const Any::Map& m, WriteOptions opts) {
  Writer w(opts);
  QS_TRY(w.object(m));
  return w.take();
}

Result<std::string> marshal(const boost::json::value& v, WriteOptions opts) {
  Writer w(opts);
  QS_TRY(w.value(v));
  return w.take();
}

std::string quoteString(std::string_view s, bool escapeHTML) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s, escapeHTML);
  return out;
}

Result<std::string> formatNumber(double v) {
  std::string out;
  if (!appendNumber(out, v)) return fail(unsupported(v));
  return out;
}

Any toAny(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return Any();
    case boost::json::kind::bool_: return Any(v.get_bool());
    // Integers become doubles, so beyond 2^53 they may be rounded: 9007199254740993 becomes
    // 9007199254740992.
    case boost::json::kind::int64: return Any(static_cast<double>(v.get_int64()));
    case boost::json::kind::uint64: return Any(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_: return Any(v.get_double());
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return Any(std::string(s.data(), s.size()));
    }
    case boost::json::kind::array: {
      Any::List list;
      list.reserve(v.get_array().size());
      for (const auto& item : v.get_array()) list.push_back(toAny(item));
      return Any(std::move(list));
    }
    case boost::json::kind::object: {
      // The last of duplicate keys wins, as the reader keeps it.
      Any::Map map;
      for (const auto& kv : v.get_object())
        map.insert_or_assign(std::string(kv.key().data(), kv.key().size()), toAny(kv.value()));
      return Any(std::move(map));
    }
  }
  return Any();
}

// Keeps Int and Double apart, unlike toAny, which yields doubles for all numbers. An object is
// converted through its own toAny() first, and a null object pointer becomes null.
boost::json::value fromAny(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::Null: return nullptr;
    case Any::Kind::Bool: return v.asBool();
    case Any::Kind::Int: return v.asInt();
    case Any::Kind::Double: return v.asDouble();
    case Any::Kind::String: return boost::json::string(v.asString());
    case Any::Kind::List: {
      boost::json::array arr;
      arr.reserve(v.asList().size());
      for (const Any& item : v.asList()) arr.push_back(fromAny(item));
      return arr;
    }
    case Any::Kind::Map: {
      boost::json::object obj;
      obj.reserve(v.asMap().size());
      for (const auto& [k, item] : v.asMap()) obj.emplace(k, fromAny(item));
      return obj;
    }
    case Any::Kind::Object: return v.asObject() ? fromAny(v.asObject()->toAny()) : nullptr;
  }
  return nullptr;
}

}  // namespace qs::json

namespace qs::json {

// Expects valid JSON, as it follows only strings and nesting depth. White space outside strings is
// dropped and laid out anew, so [1,2] puts 1 and 2 on lines of their own, one unit in.
std::string indent(std::string_view in, std::string_view unit) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool inString = false;
  auto newline = [&](int d) {
    out += '\n';
    for (int i = 0; i < d; ++i) out += unit;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    const char ch = in[i];
    if (inString) {
      out += ch;
      // Takes the escaped character along with its backslash, so an escaped quote does not end the
      // string.
      if (ch == '\\' && i + 1 < in.size()) {
        out += in[++i];
      } else if (ch == '"') {
        inString = false;
      }
      continue;
    }
    switch (ch) {
      case '"':
        inString = true;
        out += ch;
        break;
      case '{':
      case '[': {
        const char close = ch == '{' ? '}' : ']';
        if (i + 1 < in.size() && in[i + 1] == close) {  // empty stays on one line
          out += ch;
          out += close;
          ++i;
          break;
        }
        out += ch;
        // Depth rises before the line break, so the first element sits one level in; a closing
        // bracket lowers it first and so lines up with the line that opened it.
        newline(++depth);
        break;
      }
      case '}':
      case ']':
        newline(--depth);
        out += ch;
        break;
      case ',':
        out += ch;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        // Digits and literals such as true pass through one character at a time.
        if (ch != ' ' && ch != '\n' && ch != '\t' && ch != '\r') out += ch;
    }
  }
  return out;
}

}  // namespace qs::json
