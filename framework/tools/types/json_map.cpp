/*
 * Keeps a JSON object as a map of dynamic values and merges scanned JSON text into it. Scanning a
 * dynamic value extracts its text and passes it to the text overload, which parses and checks the
 * whole document before touching the entries, so an error leaves them as they were.
 */
#include "framework/tools/types/json_map.h"

#include <boost/json.hpp>

#include "framework/tools/json/json.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/json_decode.h"
#include "framework/tools/types/json_raw.h"

namespace qs::types {

const Any& JSONMap::Get(std::string_view key) const {
  // A missing key yields a reference to this one shared null, so a lookup never adds an entry; a
  // key stored with null looks the same to the caller.
  static const Any kNull;
  auto it = entries_.find(key);
  return it == entries_.end() ? kNull : it->second;
}

Result<std::string> JSONMap::MarshalJSON() const { return json::marshalMap(entries_); }

std::string JSONMap::String() const { return MarshalJSON().value_or(std::string()); }

Status JSONMap::Scan(std::string_view text) {
  if (text.empty()) return ok();  // the empty object: nothing to add
  QS_ASSIGN_OR_RETURN(const boost::json::value doc, json::parse(text));
  // The JSON text null empties the map, while a null dynamic value returns early in the other
  // overload and keeps the entries.
  if (doc.is_null()) {
    entries_.clear();
    return ok();
  }
  if (!doc.is_object()) return fail(detail::cannotUnmarshal(doc, "JSONMap"));
  // The merge is shallow: scanning {"b":{"x":true}} replaces the whole value under b and leaves
  // other keys alone.
  for (const auto& member : doc.get_object())
    entries_.insert_or_assign(std::string(member.key().data(), member.key().size()),
                              json::toAny(member.value()));
  return ok();
}

Status JSONMap::Scan(const Any& value) {
  if (value.isNull()) return ok();
  if (value.isString()) return Scan(std::string_view(value.asString()));
  if (const JSONRaw* raw = objectValue<JSONRaw>(value)) return Scan(std::string_view(raw->bytes()));
  // Even a dynamic map is refused, as only JSON text is read here; callers holding one can use the
  // constructor.
  return fail("failed to unmarshal JSONMap[T] value: " + textfmt::quote(textfmt::formatValue(value)));
}

Any toAny(const JSONMap& value) { return makeObject(value); }

Any plainValue(const JSONMap& value) { return Any(value.entries()); }

}  // namespace qs::types
