/*
 * Moves parsed JSON values into typed variables. The readers deal with null first, then check the
 * kind, and assign only after the value has been accepted, so a refused value leaves its target as
 * it was. Refusals are worded by cannotRead. readObject ties the readers together: it picks a
 * member for each key and runs its callback, stopping at the first failure, while members read
 * before that keep their new values.
 */
#include "framework/tools/json/typed_shape.h"

#include <cmath>

#include <boost/json.hpp>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::json {

namespace bj = boost::json;

std::string_view kindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::object: return "object";
    case bj::kind::array: return "array";
    case bj::kind::string: return "string";
    case bj::kind::bool_: return "bool";
    case bj::kind::null: return "null";
    // The signed, unsigned and double kinds all count as "number", so messages do not depend on
    // how the parser stored it.
    default: return "number";
  }
}

Error cannotRead(const bj::value& v, std::string_view field, std::string_view type) {
  std::string text = "json: cannot unmarshal ";
  text += kindName(v);
  text += " into field ";
  text += field;
  text += " of type ";
  text += type;
  return Error(std::move(text));
}

Status readBool(const bj::value& v, std::string_view field, bool& out) {
  if (v.is_null()) return ok();
  if (!v.is_bool()) return fail(cannotRead(v, field, "bool"));
  out = v.get_bool();
  return ok();
}

Status readOptBool(const bj::value& v, std::string_view field, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return ok();
  }
  if (!v.is_bool()) return fail(cannotRead(v, field, "bool"));
  out = v.get_bool();
  return ok();
}

Status readString(const bj::value& v, std::string_view field, std::string& out) {
  if (v.is_null()) return ok();
  if (!v.is_string()) return fail(cannotRead(v, field, "string"));
  out = std::string(v.get_string());
  return ok();
}

Status readOptString(const bj::value& v, std::string_view field, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return ok();
  }
  if (!v.is_string()) return fail(cannotRead(v, field, "string"));
  out = std::string(v.get_string());
  return ok();
}

Status readStrings(const bj::value& v, std::string_view field, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return ok();
  }
  if (!v.is_array()) return fail(cannotRead(v, field, "[]string"));
  // The items are gathered aside, so a bad item halfway leaves `out` untouched.
  std::vector<std::string> items;
  items.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    // A fresh string for each item matters: readString leaves its target alone on null, which is
    // what makes ["a",null] read as "a" and "".
    std::string s;
    QS_TRY(readString(item, field, s));
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return ok();
}

std::optional<int64_t> wholeNumber(double d, int64_t min, int64_t max) {
  // -2^63 is the least int64 and 2^63 the first double past the range:
  // between them a whole double converts exactly, and the range is then
  // compared as integers, where no rounding can widen it.
  constexpr double kLimit = 9223372036854775808.0;
  // The range test is negated because every comparison with NaN is false, so NaN ends up refused
  // here. The upper bound is strict since 2^63 itself does not fit. A fraction fails the second
  // test: 2.5 truncates to 2.
  if (!(d >= -kLimit && d < kLimit) || std::trunc(d) != d) return std::nullopt;
  const auto n = static_cast<int64_t>(d);
  if (n < min || n > max) return std::nullopt;
  return n;
}

// A number of the right kind but outside the range falls through to the single failure at the end,
// so it gets the same message as a value of the wrong kind.
Status readInt64(const bj::value& v, std::string_view field, int64_t min, int64_t max, const IntOptions& opts,
                 int64_t& out) {
  if (v.is_null()) return ok();
  if (v.is_int64()) {
    const int64_t n = v.get_int64();
    if (n >= min && n <= max) {
      out = n;
      return ok();
    }
  } else if (v.is_uint64()) {
    // The sign of `max` is tested before the cast: -1 would turn into 2^64 - 1 and let every
    // unsigned value through.
    if (max >= 0 && v.get_uint64() <= static_cast<uint64_t>(max)) {
      out = static_cast<int64_t>(v.get_uint64());
      return ok();
    }
  } else if (v.is_double() && opts.wholeDoubles) {
    if (auto n = wholeNumber(v.get_double(), min, max)) {
      out = *n;
      return ok();
    }
  }
  return fail(cannotRead(v, field, opts.type));
}

Status readObject(const bj::value& v, std::string_view field, std::string_view type,
                  const std::vector<Member>& members) {
  if (v.is_null()) return ok();
  if (!v.is_object()) return fail(cannotRead(v, field, type));
  // Keys that differ only in case are separate items, so {"SKEY":"a","skey":"b"} runs the same
  // callback twice and leaves "b".
  for (const auto& item : v.get_object()) {
    const std::string_view key(item.key().data(), item.key().size());
    const Member* target = nullptr;
    // The whole table is searched for the exact name before any folding. In a single pass, a
    // member "A" listed before "a" would take the key "a".
    for (const auto& m : members) {
      if (m.key == key) {
        target = &m;
        break;
      }
    }
    if (!target) {
      for (const auto& m : members) {
        if (textfmt::equalFold(m.key, key)) {
          target = &m;
          break;
        }
      }
    }
    if (target) QS_TRY(target->read(item.value()));
  }
  return ok();
}

// An empty list is written as [] and the key is still present.
void writeStrings(Writer& w, std::string_view key, const std::vector<std::string>& items) {
  w.key(key);
  w.beginArray();
  for (const auto& item : items) w.string(item);
  w.endArray();
}

}  // namespace qs::json
