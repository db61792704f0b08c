/*
 * Fills a dynamic map or a typed form from form values and JSON, and reads numbers and booleans
 * from text. A typed form describes its fields as specs whose callbacks write straight into its
 * members; form values are matched by walking those specs, JSON by turning them into a member list
 * for the object reader. Ordinary form keys are applied first and "@jsonPayload" last, so the
 * payload wins. The first error ends the work, and fields set before it keep their new values.
 */
#include "framework/tools/router/request_data.h"

#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <boost/json.hpp>

#include "framework/tools/json/json.h"
#include "framework/tools/json/typed_shape.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::router {

namespace bj = boost::json;

namespace {

// Handles ASCII letters only and ignores the locale; other bytes come back unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

Error syntaxError(std::string_view fn, std::string_view text) {
  return Error(std::string(fn) + ": parsing " + textfmt::quote(text) + ": invalid syntax");
}
Error rangeError(std::string_view fn, std::string_view text) {
  return Error(std::string(fn) + ": parsing " + textfmt::quote(text) + ": value out of range");
}

// Whether every underscore of a number literal sits between digits (a
// base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // Starting with `saw` as a digit lets an underscore follow the prefix directly, as in "0x_1f".
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // The letters a to f are digits only after "0x". In a decimal literal the exponent's `e` is
    // not one, so "1_e5" is refused.
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Refuses a leading underscore and a doubled one, as in "_1" and "1__0".
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", has no digit after it.
  return saw != '_';
}

// Parsing returns only the kind of failure, so ParseInt and ParseUint can word the error with
// their own name and the full text, sign included.
enum class NumError { None, Syntax, Range };

// The unsigned value of `s` (no sign) in the base its prefix names.
NumError parseUnsigned(std::string_view s, uint64_t& out) {
  if (s.empty()) return NumError::Syntax;
  // The underscore check needs the prefix, which is cut off below.
  const std::string_view original = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // Any other leading zero means octal: "017" is 15 and "08" is refused. A lone "0" leaves no
      // digits and stays 0, while a bare "0x" ends up here and fails on the `x`.
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  // Overflow is only noted, so that a bad character later in the text is still reported as a
  // syntax error.
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (lower(c) >= 'a' && lower(c) <= 'z') d = static_cast<unsigned>(lower(c) - 'a' + 10);
    else return NumError::Syntax;
    if (d >= base) return NumError::Syntax;
    // Tests n * base + d against the maximum without computing it. In base 10, with n =
    // 1844674407370955161, the digit 5 gives exactly UINT64_MAX, while 6 lowers the bound to
    // 1844674407370955160 and counts as overflow.
    if (n > (UINT64_MAX - d) / base) overflow = true;
    else n = n * base + d;
  }
  if (underscores && !underscoreOK(original)) return NumError::Syntax;
  if (overflow) return NumError::Range;
  out = n;
  return NumError::None;
}

// The "C" numeric locale fixes the decimal point as "." whatever locale the process has set. It is
// created once, on first use, and kept for the life of the process.
locale_t cLocale() {
  static locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Whether `s` (sign removed) is a well-formed decimal or hexadecimal
// floating-point literal; underscores are checked by the caller.
bool floatSyntaxOK(std::string_view s) {
  const bool hex = s.size() >= 2 && s[0] == '0' && lower(s[1]) == 'x';
  size_t i = hex ? 2 : 0;
  auto isDigit = [&](char c) { return (c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f'); };
  // Digits on both sides of the point count together, so "5." and ".5" pass and a lone "." does
  // not.
  size_t mantissaDigits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (isDigit(s[i])) ++mantissaDigits;
    else if (s[i] == '.' && !point) point = true;
    else break;
  }
  if (mantissaDigits == 0) return false;
  if (i == s.size()) return !hex;  // hexadecimal needs its exponent
  // A second point also ends the mantissa loop and is refused here.
  if (lower(s[i]) != (hex ? 'p' : 'e')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // The exponent is decimal even in a hexadecimal literal, and needs at least one digit: "1e" and
  // "1e+" fail.
  size_t expDigits = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    ++expDigits;
  }
  return expDigits > 0;
}

// The JSON key of a field; empty when the field is not read from JSON.
std::string_view jsonKeyOf(const FieldSpec& field) {
  if (field.options.json == "-") return {};
  return field.options.json.empty() ? field.name : field.options.json;
}

std::string joinPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

// The JSON members of a form: its own fields first, then those of the
// embedded structures, so the shallower field wins a shared key.
void collectMembers(std::vector<std::unique_ptr<FormFields>>& keep, const std::function<void(FormFields&)>& describe,
                    std::string_view path, std::vector<json::Member>& members) {
  // The setters collected below point into this field list, so `keep` must outlive `members`.
  // Holding each list through a pointer keeps its address stable while the recursion grows the
  // vector.
  keep.push_back(std::make_unique<FormFields>());
  FormFields& fields = *keep.back();
  describe(fields);
  std::vector<const FieldSpec*> embedded;
  for (const auto& field : fields.Specs()) {
    // An embedded structure with a JSON key of its own is read as a nested object, like an
    // ordinary field.
    if (field.embedded && field.options.json.empty()) {
      embedded.push_back(&field);
      continue;
    }
    const std::string_view key = jsonKeyOf(field);
    if (key.empty()) continue;
    members.push_back({key, [&field, fieldPath = joinPath(path, key)](const bj::value& v) {
                         return field.setJSON(v, fieldPath);
                       }});
  }
  for (const FieldSpec* field : embedded) {
    // Creates an absent holder even when the document names none of the structure's fields.
    field->dereference();
    // The path is passed on unchanged, because these keys sit in the same JSON object.
    collectMembers(keep, field->describe, path, members);
  }
}

// The name of a field under `tagKey` ("" when it has none).
std::string_view tagOf(const FieldSpec& field, std::string_view tagKey) {
  // The "form" tag has its own place in the spec; for other tag keys the first matching entry
  // wins.
  if (tagKey == "form") return field.tag;
  for (const auto& [key, name] : field.options.tags) {
    if (key == tagKey) return name;
  }
  return {};
}

// Sets one structure's fields from the form values and calls itself for nested ones, carrying the
// key prefix down.
Status unmarshalInStruct(const Values& data, const std::function<void(FormFields&)>& describe,
                         std::string_view tagKey, std::string_view prefix) {
  FormFields fields;
  describe(fields);
  for (const auto& field : fields.Specs()) {
    const std::string_view tag = tagOf(field, tagKey);
    // Skipped before the holder is created, so an absent optional marked "-" stays absent.
    if (tag == "-") continue;
    // Runs before the lookup, which is why holders come into being even when no key names the
    // field.
    field.dereference();

    std::string name(!tag.empty() ? tag : (field.embedded ? std::string_view() : field.name));
    if (!name.empty() && !prefix.empty()) name = joinPath(prefix, name);

    if (field.kind == FieldKind::Struct) {
      if (field.list) continue;  // lists of structures are not form fields
      // A tag starts a fresh prefix; an untagged field extends the outer
      // one; an untagged embedded structure has none.
      const std::string nested = !tag.empty() ? std::string(tag) : name;
      // Below the prefix "a", an untagged `Home` is read from "a.Home.", but one tagged "home"
      // from "home." alone.
      QS_TRY(unmarshalInStruct(data, field.describe, tagKey, nested));
      continue;
    }
    auto it = data.find(name);
    // A missing key leaves the member as it was. The check for an empty list matters because
    // setters of single values take the first text.
    if (it == data.end() || it->second.empty()) continue;
    if (!field.setTexts) return fail("unknown value type " + std::string(field.kindName));
    QS_TRY(field.setTexts(it->second));
  }
  return ok();
}

Result<bj::value> parseDocument(std::string_view text) { return json::parse(text); }

}  // namespace

// Accepts exactly these spellings; mixed forms such as "tRUE" and the empty text are errors.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return fail(syntaxError("ParseBool", s));
}

Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t n = 0;
  switch (parseUnsigned(digits, n)) {
    case NumError::Syntax: return fail(syntaxError("ParseInt", s));
    case NumError::Range: return fail(rangeError("ParseInt", s));
    case NumError::None: break;
  }
  // 2^63 is the size of INT64_MIN, one more than the largest positive value, so only a negative
  // number may reach it.
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if ((!negative && n >= cutoff) || (negative && n > cutoff)) return fail(rangeError("ParseInt", s));
  // INT64_MIN is returned directly, since its magnitude does not fit into int64_t to be negated.
  if (negative) return n == cutoff ? INT64_MIN : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

// No sign is stripped, so "+5" is as much a syntax error as "-5".
Result<uint64_t> ParseUint(std::string_view s) {
  uint64_t n = 0;
  switch (parseUnsigned(s, n)) {
    case NumError::Syntax: return fail(syntaxError("ParseUint", s));
    case NumError::Range: return fail(rangeError("ParseUint", s));
    case NumError::None: break;
  }
  return n;
}

Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  bool sign = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    sign = true;
    body.remove_prefix(1);
  }
  if (textfmt::equalFoldAscii(body, "inf") || textfmt::equalFoldAscii(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  // Only an unsigned "nan" is taken; "-nan" goes on and fails the syntax check.
  if (textfmt::equalFoldAscii(body, "nan") && !sign) return std::nan("");
  // Must come before the underscores are dropped, when their positions are still known.
  if (body.find('_') != std::string_view::npos && !underscoreOK(body)) return fail(syntaxError("ParseFloat", s));
  std::string cleaned;
  if (negative) cleaned.push_back('-');
  for (char c : body) {
    if (c != '_') cleaned.push_back(c);
  }
  // strtod alone would be too lenient: it skips leading spaces and takes hexadecimal without an
  // exponent.
  if (!floatSyntaxOK(std::string_view(cleaned).substr(negative ? 1 : 0))) return fail(syntaxError("ParseFloat", s));
  // strtod sets errno on failure but does not clear it on success, so an old ERANGE would mislead
  // the check below.
  errno = 0;
  char* end = nullptr;
  const double v = strtod_l(cleaned.c_str(), &end, cLocale());
  if (end != cleaned.c_str() + cleaned.size()) return fail(syntaxError("ParseFloat", s));
  // ERANGE can also mean underflow, which is accepted as the tiny or zero result. Only overflow
  // fails, as with "1e400".
  if (errno == ERANGE && std::isinf(v)) return fail(rangeError("ParseFloat", s));
  return v;
}

Any inferValue(std::string_view text) {
  if (text.empty()) return Any(std::string());
  if (text == "true") return Any(true);
  if (text == "false") return Any(false);
  const char first = text.front();
  // Texts such as "+1" and ".5" stay text because of their first character, and the loop below
  // does the same for "1e5".
  if (first != '-' && !(first >= '0' && first <= '9')) return Any(text);
  for (char c : text) {
    if (c != '-' && c != '.' && !(c >= '0' && c <= '9')) return Any(text);
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so "1-2" would pass as 1 without the
  // pointer check.
  if (ec != std::errc() || ptr != text.data() + text.size()) return Any(text);
  // Keeps a text whose spelling a double would lose: "007" would come back as "7", "1.50" as
  // "1.5", and 9007199254740993 as 9007199254740992.
  if (textfmt::formatFixed(textfmt::shortestDecimal(v)) != text) return Any(text);
  return Any(v);
}

namespace detail {

// Narrows to the width of the field: "300" for a field with the maximum 127 gives the same range
// error as a number beyond 64 bits.
Result<int64_t> intInRange(std::string_view text, int64_t min, int64_t max) {
  QS_ASSIGN_OR_RETURN(int64_t n, ParseInt(text));
  if (n < min || n > max) return fail(rangeError("ParseInt", text));
  return n;
}

Result<uint64_t> uintInRange(std::string_view text, uint64_t max) {
  QS_ASSIGN_OR_RETURN(uint64_t n, ParseUint(text));
  if (n > max) return fail(rangeError("ParseUint", text));
  return n;
}

bool jsonIsNull(const bj::value& v) { return v.is_null(); }

Status jsonBool(const bj::value& v, std::string_view path, bool& out) { return json::readBool(v, path, out); }

Status jsonInt(const bj::value& v, std::string_view path, int64_t min, int64_t max, int64_t& out) {
  return json::readInt64(v, path, min, max, json::IntOptions{.type = "int"}, out);
}

// Null leaves `out` alone. A number may be stored as signed or unsigned, so both forms are tried;
// one stored as a double is refused, even 2.0.
Status jsonUint(const bj::value& v, std::string_view path, uint64_t max, uint64_t& out) {
  if (v.is_null()) return ok();
  if (v.is_uint64() && v.get_uint64() <= max) {
    out = v.get_uint64();
    return ok();
  }
  // The sign is tested before the cast, which would turn -1 into the largest unsigned value.
  if (v.is_int64() && v.get_int64() >= 0 && static_cast<uint64_t>(v.get_int64()) <= max) {
    out = static_cast<uint64_t>(v.get_int64());
    return ok();
  }
  return fail(json::cannotRead(v, path, "uint"));
}

Status jsonFloat(const bj::value& v, std::string_view path, double& out) {
  if (v.is_null()) return ok();
  if (v.is_double()) out = v.get_double();
  else if (v.is_int64()) out = static_cast<double>(v.get_int64());
  else if (v.is_uint64()) out = static_cast<double>(v.get_uint64());
  else return fail(json::cannotRead(v, path, "float"));
  return ok();
}

Status jsonText(const bj::value& v, std::string_view path, std::string& out) {
  return json::readString(v, path, out);
}

Status jsonAny(const bj::value& v, std::string_view, Any& out) {
  out = json::toAny(v);
  return ok();
}

// Replaces the whole map, and null empties it, whereas UnmarshalJSONValue adds to its map and
// ignores null.
Status jsonAnyMap(const bj::value& v, std::string_view path, Any::Map& out) {
  if (v.is_null()) {
    out.clear();
    return ok();
  }
  if (!v.is_object()) return fail(json::cannotRead(v, path, "map"));
  out = json::toAny(v).asMap();
  return ok();
}

Status jsonParsable(const bj::value& v, std::string_view path, const std::function<Status(std::string_view)>& parse) {
  if (v.is_null()) return ok();
  if (!v.is_string()) return fail(json::cannotRead(v, path, "string"));
  const auto& s = v.get_string();
  // The view points into the JSON value, so a parser must copy whatever it wants to keep.
  return parse(std::string_view(s.data(), s.size()));
}

Status jsonStruct(const bj::value& v, std::string_view path, const std::function<void(FormFields&)>& describe) {
  // Declared before `members` and so destroyed after it, which keeps the field lists alive for the
  // setters that refer to them.
  std::vector<std::unique_ptr<FormFields>> keep;
  std::vector<json::Member> members;
  collectMembers(keep, describe, path, members);
  return json::readObject(v, path, "struct", members);
}

Status jsonList(const bj::value& v, std::string_view path,
                const std::function<Status(const bj::value&, std::string_view)>& each) {
  if (!v.is_array()) return fail(json::cannotRead(v, path, "list"));
  // Items get the path of the list, so an error names the list but not the index.
  for (const auto& item : v.get_array()) QS_TRY(each(item, path));
  return ok();
}

}  // namespace detail

// BindJSONFields does not call back into this method, so an override can use it for the described
// fields.
Status BindDestination::UnmarshalJSON(const bj::value& document) { return BindJSONFields(*this, document); }

Status BindJSONFields(BindDestination& dst, const bj::value& document) {
  if (document.is_null()) return ok();
  if (!document.is_object()) {
    return fail("json: cannot unmarshal " + std::string(json::kindName(document)) + " into value of type struct");
  }
  // The path starts empty and grows with nesting, giving names such as "info.lang" in errors.
  return detail::jsonStruct(document, "", [&dst](FormFields& f) { dst.DescribeFields(f); });
}

Status UnmarshalJSONValue(const bj::value& document, Any::Map& dst) {
  if (document.is_null()) return ok();
  if (!document.is_object()) {
    return fail("json: cannot unmarshal " + std::string(json::kindName(document)) + " into value of type map");
  }
  for (const auto& member : document.get_object()) {
    // Keys absent from the document stay in the map. A nested object replaces the old value whole;
    // the two are not merged.
    dst[std::string(member.key())] = json::toAny(member.value());
  }
  return ok();
}

Status UnmarshalJSONInto(std::string_view text, Any::Map& dst) {
  // The text is parsed in full first, so malformed JSON leaves `dst` untouched.
  QS_ASSIGN_OR_RETURN(bj::value document, parseDocument(text));
  return UnmarshalJSONValue(document, dst);
}

Status UnmarshalJSONInto(std::string_view text, BindDestination& dst) {
  QS_ASSIGN_OR_RETURN(bj::value document, parseDocument(text));
  // Goes through the virtual method, so a form's own override takes effect.
  return dst.UnmarshalJSON(document);
}

// The tag key and the prefix have no meaning for a map and are ignored.
Status UnmarshalRequestData(const Values& data, Any::Map& dst, std::string_view, std::string_view) {
  if (data.empty()) return ok();
  for (const auto& [key, texts] : data) {
    if (key == JSONPayloadKey) continue;
    if (texts.size() == 1) {
      dst[key] = inferValue(texts.front());
      continue;
    }
    // For "a=1&a=two" this yields the list of 1.0 and "two"; a key without texts becomes an empty
    // list.
    Any::List items;
    items.reserve(texts.size());
    for (const auto& text : texts) items.push_back(inferValue(text));
    dst[key] = Any(std::move(items));
  }
  if (auto it = data.find(JSONPayloadKey); it != data.end()) {
    // Payloads are applied in order, so a later one wins over an earlier one and over the plain
    // keys above.
    for (const auto& payload : it->second) QS_TRY(UnmarshalJSONInto(payload, dst));
  }
  return ok();
}

Status UnmarshalRequestData(const Values& data, BindDestination& dst, std::string_view tagKey,
                            std::string_view prefix) {
  // With no values at all the fields are not even described, so absent holders stay absent.
  if (data.empty()) return ok();
  if (tagKey.empty()) tagKey = "form";
  QS_TRY(unmarshalInStruct(data, [&dst](FormFields& f) { dst.DescribeFields(f); }, tagKey, prefix));
  if (auto it = data.find(JSONPayloadKey); it != data.end()) {
    for (const auto& payload : it->second) QS_TRY(UnmarshalJSONInto(payload, dst));
  }
  return ok();
}

}  // namespace qs::router
