/*
 * Builds the shared error text for JSON of the wrong kind, joining the value's kind to the target
 * name given by the caller.
 */
#include "framework/tools/types/json_decode.h"

#include <string>

#include "framework/tools/json/typed_shape.h"

namespace qs::types::detail {

Error cannotUnmarshal(const boost::json::value& v, std::string_view target) {
  std::string text = "json: cannot unmarshal ";
  text += json::kindName(v);
  text += " into value of type ";
  text += target;
  return Error(std::move(text));
}

}  // namespace qs::types::detail
