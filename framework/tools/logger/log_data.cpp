#include "framework/tools/logger/log_data.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "framework/tools/validation/validation.h"

namespace qs::logger {

namespace {

Any serializeErrorMap(const Value::ErrorMap& errors) {
  Any::Map out;
  for (const auto& [key, err] : errors) out.insert_or_assign(key, serializeError(err));
  return Any(std::move(out));
}

Any normalizeError(const Error& err) {
  // An error that is itself the map is stored as the map; one that only
  // wraps it keeps both the members and its own text.
  if (dynamic_cast<const validation::Errors*>(err.detail()) != nullptr) return serializeError(err);
  if (const auto* wrapped = validation::asErrors(err)) {
    Any::Map out;
    out.emplace("data", serializeErrorMap(wrapped->items()));
    out.emplace("raw", serializeError(err));
    return Any(std::move(out));
  }
  return serializeError(err);
}

// A group nested inside a map of values (it has no key of its own there).
Any groupAsAny(const Value::Group& attrs) {
  return Any(resolveAttrs(attrs));
}

}  // namespace

Any serializeError(const Error& err) { return validation::toAny(err); }

Any normalizeValue(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Any:
      return value.asAny();
    case Value::Kind::Error:
      return normalizeError(value.asError());
    case Value::Kind::ErrorMap:
      return serializeErrorMap(value.asErrorMap());
    case Value::Kind::Fields: {
      Any::Map out;
      for (const auto& [key, member] : value.asFields()) {
        Value m = member.resolved();
        if (m.kind() == Value::Kind::Error) {
          out.insert_or_assign(key, serializeError(m.asError()));
        } else {
          out.insert_or_assign(key, normalizeValue(m));
        }
      }
      return Any(std::move(out));
    }
    case Value::Kind::Group:
      return groupAsAny(value.asGroup());
    case Value::Kind::Valuer:
      return normalizeValue(value.resolved());
  }
  return Any();
}

void resolveAttr(Any::Map& data, const Attr& attr) {
  Value value = attr.value.resolved();
  if (attr.key.empty() && value.isEmpty()) return;
  if (value.kind() == Value::Kind::Group) {
    const Value::Group& members = value.asGroup();
    if (members.empty()) return;
    Any::Map nested;
    for (const Attr& member : members) resolveAttr(nested, member);
    if (!nested.empty()) data.insert_or_assign(attr.key, Any(std::move(nested)));
    return;
  }
  data.insert_or_assign(attr.key, normalizeValue(value));
}

Any::Map resolveAttrs(std::span<const Attr> attrs) {
  Any::Map data;
  for (const Attr& attr : attrs) resolveAttr(data, attr);
  return data;
}

namespace {

// Attributes that are all plain values (a request's log entry, say): put
// into the map in key order, each at its end, instead of each searching its
// place. Of the attributes of one key the last one that counts holds, as
// when each replaces the one before.
Any::Map plainAttrsInKeyOrder(std::vector<Attr>& attrs) {
  constexpr size_t kMax = 32;
  std::array<uint8_t, kMax> order{};
  const size_t n = attrs.size();
  for (size_t i = 0; i < n; ++i) {
    order[i] = static_cast<uint8_t>(i);
    for (size_t j = i; j > 0 && attrs[order[j]].key < attrs[order[j - 1]].key; --j) std::swap(order[j], order[j - 1]);
  }
  const auto counts = [&](const Attr& a) { return !a.key.empty() || !a.value.isEmpty(); };
  Any::Map data;
  for (size_t i = 0; i < n;) {
    size_t end = i + 1;
    while (end < n && attrs[order[end]].key == attrs[order[i]].key) ++end;
    for (size_t k = end; k > i; --k) {
      Attr& a = attrs[order[k - 1]];
      if (!counts(a)) continue;
      data.emplace_hint(data.end(), std::move(a.key), std::move(a.value.asAny()));
      break;
    }
    i = end;
  }
  return data;
}

}  // namespace

Any::Map resolveAttrs(std::vector<Attr>&& attrs) {
  if (attrs.size() <= 32 &&
      std::all_of(attrs.begin(), attrs.end(), [](const Attr& a) { return a.value.kind() == Value::Kind::Any; })) {
    return plainAttrsInKeyOrder(attrs);
  }
  Any::Map data;
  for (Attr& attr : attrs) {
    if (attr.value.kind() != Value::Kind::Any) {
      resolveAttr(data, attr);
    } else if (!attr.key.empty() || !attr.value.isEmpty()) {
      data.insert_or_assign(std::move(attr.key), std::move(attr.value.asAny()));
    }
  }
  return data;
}

}  // namespace qs::logger
