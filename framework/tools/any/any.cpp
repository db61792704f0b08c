/*
 * Implements the parts of Any that must visit or compare the variant. Equality first reduces
 * carried objects to their plain form, and values nested in lists and maps go through the same
 * operator.
 */
#include "framework/tools/any/any.h"

namespace qs {

Any::Any(const Any&) = default;
Any::Any(Any&&) noexcept = default;
Any& Any::operator=(const Any&) = default;
Any& Any::operator=(Any&&) noexcept = default;
Any::~Any() = default;

const Any* Any::find(std::string_view key) const {
  const Map* m = ifMap();
  if (!m) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

bool operator==(const Any& a, const Any& b) {
  if (a.kind() == Any::Kind::Object || b.kind() == Any::Kind::Object) {
    // A null object pointer counts as a null value, so it equals Any().
    const Any pa = a.isObject() ? (a.asObject() ? a.asObject()->toAny() : Any()) : a;
    const Any pb = b.isObject() ? (b.asObject() ? b.asObject()->toAny() : Any()) : b;
    if (pa.isObject() || pb.isObject()) return false;  // an object whose plain form is itself
    // Neither side is an object any more, so this second call goes straight to the variant
    // comparison.
    return pa == pb;
  }
  return a.v_ == b.v_;
}

std::string_view kindName(Any::Kind k) {
  switch (k) {
    case Any::Kind::Null: return "null";
    case Any::Kind::Bool: return "bool";
    case Any::Kind::Int: return "int";
    case Any::Kind::Double: return "double";
    case Any::Kind::String: return "string";
    case Any::Kind::List: return "list";
    case Any::Kind::Map: return "map";
    case Any::Kind::Object: return "object";
  }
  return "unknown";
}

}  // namespace qs
