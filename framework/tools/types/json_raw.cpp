/*
 * Stores JSON text from a dynamic value unchecked and looks at its validity only when the value is
 * used inside another one. Malformed text is therefore accepted by Scan and shows up later in
 * ownJSON or plainValue.
 */
#include "framework/tools/types/json_raw.h"

#include "framework/tools/json/json.h"
#include "framework/tools/types/any_object.h"

namespace qs::types {

Status JSONRaw::Scan(const Any& value) {
  if (value.isNull()) {
    bytes_.clear();
    return ok();
  }
  if (value.isString()) {
    bytes_ = value.asString();
    return ok();
  }
  if (const JSONRaw* raw = objectValue<JSONRaw>(value)) {
    bytes_ = raw->bytes_;
    return ok();
  }
  // The value is written to a local string first, so a failure returns before bytes_ is touched.
  QS_ASSIGN_OR_RETURN(std::string written, json::marshal(value));
  bytes_ = std::move(written);
  return ok();
}

std::optional<std::string> ownJSON(const JSONRaw& value) {
  // String turns empty bytes into "null", which is valid JSON, so an empty value passes the check
  // below.
  std::string text = value.String();
  if (!json::valid(text)) return std::nullopt;
  return text;
}

Any toAny(const JSONRaw& value) { return makeObject(value); }

Any plainValue(const JSONRaw& value) {
  if (value.empty()) return Any();
  auto parsed = json::parseAny(value.bytes());
  // Text that does not parse, such as "{", is returned as a plain string instead of an error.
  return parsed ? std::move(*parsed) : Any(value.bytes());
}

}  // namespace qs::types
