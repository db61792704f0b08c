/*
 * Reads typed field settings out of a JSON-like map, with one overload for each target type. An
 * absent key leaves the target alone, and a value of the wrong kind gives an error naming the key,
 * the kind found and the type wanted. Null differs by type: plain texts, bools and integers keep
 * their value, whereas optional numbers, lists and dates are reset.
 */
#include "framework/core/field_settings.h"

#include <cmath>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {

namespace {

Error wrongKind(std::string_view key, const Any& value, std::string_view want) {
  return Error("cannot unmarshal " + std::string(kindName(value.kind())) + " into the field setting " +
               textfmt::quote(key) + " of type " + std::string(want));
}

}  // namespace

// An exact key wins. Otherwise letter case is ignored, and if several keys match that way, the
// last one in map order is taken. The pointer refers into the object and is valid only as long as
// that is.
const Any* SettingsReader::find(std::string_view key) const {
  if (auto it = object_.find(key); it != object_.end()) return &it->second;
  const Any* found = nullptr;
  for (const auto& [k, v] : object_) {
    if (textfmt::equalFold(k, key)) found = &v;
  }
  return found;
}

Status SettingsReader::read(std::string_view key, std::string& out) const {
  const Any* v = find(key);
  if (!v || v->isNull()) return ok();
  if (!v->isString()) return fail(wrongKind(key, *v, "string"));
  out = v->asString();
  return ok();
}

Status SettingsReader::read(std::string_view key, bool& out) const {
  const Any* v = find(key);
  if (!v || v->isNull()) return ok();
  if (!v->isBool()) return fail(wrongKind(key, *v, "bool"));
  out = v->asBool();
  return ok();
}

Status SettingsReader::read(std::string_view key, int64_t& out) const {
  const Any* v = find(key);
  if (!v || v->isNull()) return ok();
  if (v->isInt()) {
    out = v->asInt();
    return ok();
  }
  // A double is accepted when it holds a whole number: 3.0 is read as 3, while 3.5 is refused
  // below.
  if (!v->isDouble()) return fail(wrongKind(key, *v, "int64"));
  const double d = v->asDouble();
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The upper test uses >= because 2^63 is one more than the largest int64_t, while -2^63 still
  // fits. Casting a double outside this range would be undefined behaviour.
  if (!std::isfinite(d) || d != std::trunc(d) || d >= kLimit || d < -kLimit) {
    return fail("cannot unmarshal number " + textfmt::formatFloat(d) + " into the field setting " +
                textfmt::quote(key) + " of type int64");
  }
  out = static_cast<int64_t>(d);
  return ok();
}

Status SettingsReader::read(std::string_view key, std::optional<double>& out) const {
  const Any* v = find(key);
  if (!v) return ok();
  if (v->isNull()) {
    // Null clears the number, so "not set" stays distinct from a stored 0.
    out.reset();
    return ok();
  }
  // Integers pass as well as doubles and are converted.
  if (!v->isNumber()) return fail(wrongKind(key, *v, "float64"));
  out = v->numberAsDouble();
  return ok();
}

Status SettingsReader::read(std::string_view key, std::vector<std::string>& out) const {
  const Any* v = find(key);
  if (!v) return ok();
  if (v->isNull()) {
    out.clear();
    return ok();
  }
  const Any::List* list = v->ifList();
  if (!list) return fail(wrongKind(key, *v, "[]string"));
  // Filled apart from the target, so a bad item halfway through leaves the old list untouched.
  std::vector<std::string> items;
  items.reserve(list->size());
  for (const Any& item : *list) {
    if (item.isNull()) {
      // A null item becomes an empty text and keeps its place in the list.
      items.emplace_back();
      continue;
    }
    if (!item.isString()) return fail(wrongKind(key, item, "string"));
    items.push_back(item.asString());
  }
  out = std::move(items);
  return ok();
}

Status SettingsReader::read(std::string_view key, types::DateTime& out) const {
  const Any* v = find(key);
  if (!v) return ok();
  if (v->isNull()) {
    out = types::DateTime();
    return ok();
  }
  if (!v->isString()) return fail(wrongKind(key, *v, "DateTime"));
  out = types::DateTime();
  out.Scan(v->asString());
  return ok();
}

// An empty vector gives an empty list and not null.
Any stringListToAny(const std::vector<std::string>& items) {
  Any::List out;
  out.reserve(items.size());
  for (const auto& s : items) out.emplace_back(s);
  return Any(std::move(out));
}

}  // namespace qs::core
