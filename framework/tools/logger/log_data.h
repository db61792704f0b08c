#pragma once

// Turning record attributes into the JSON-shaped data map of a log entry.
// Errors are stored in a form that survives JSON: a validation error map
// member by member, an error that wraps one as {"data": the map, "raw": the
// error}, any other error as its text.

#include <span>
#include <vector>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/logger/attr.h"

namespace qs::logger {

// Resolves `attr` into `data`: self-supplied values are worked out first;
// an attribute with an empty key and an empty value, and a group without
// members, are skipped; a group's members go into a nested map stored only
// when it ends up non-empty; any other value is normalised and replaces
// what `data` held under the key.
void resolveAttr(Any::Map& data, const Attr& attr);

// The data map of `attrs`, resolved in order (a later key replaces).
[[nodiscard]] Any::Map resolveAttrs(std::span<const Attr> attrs);
// The same for attributes that are no longer needed: plain values are moved
// into the map instead of copied.
[[nodiscard]] Any::Map resolveAttrs(std::vector<Attr>&& attrs);

// The stored form of a (resolved) non-group value: error maps become maps
// of serialised errors; a map of values gets its errors serialised and its
// other members normalised; an error that wraps a validation error map
// becomes {"data": the map serialised, "raw": the serialised error}; other
// errors are serialised; dynamic values are kept as they are.
[[nodiscard]] Any normalizeValue(const Value& value);

// An error as JSON can hold it: a validation error map as a map of its
// serialised members, a rule error or any other error as its text.
[[nodiscard]] Any serializeError(const Error& err);

}  // namespace qs::logger
