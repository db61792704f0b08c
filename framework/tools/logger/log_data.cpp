#include "framework/tools/logger/log_data.h"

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

Any::Map resolveAttrs(std::vector<Attr>&& attrs) {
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
