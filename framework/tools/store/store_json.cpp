/*
 * Converts between a store and JSON text through a plain map: encoding moves values out of a copy,
 * and decoding merges into the store only once the text has parsed to an object.
 */
#include "framework/tools/store/store_json.h"

#include "framework/tools/json/json.h"

namespace qs::store {

Result<std::string> MarshalJSON(const Store<Any>& s) {
  Any::Map m;
  for (auto& [k, v] : s.GetAll()) m.emplace(k, std::move(v));
  return json::marshal(Any(std::move(m)));
}

Status UnmarshalJSON(Store<Any>& s, std::string_view text) {
  QS_ASSIGN_OR_RETURN(Any decoded, json::parseAny(text));
  if (!decoded.isMap()) return fail("json: cannot unmarshal " + std::string(kindName(decoded.kind())) + " into store");
  Store<Any>::Map m;
  for (auto& [k, v] : decoded.asMap()) m.emplace(k, v);
  // Keys the text lacks keep their entries, since this merges and does not replace.
  s.Merge(std::move(m));
  return ok();
}

}  // namespace qs::store
