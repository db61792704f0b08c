#include "framework/tools/types/json_decode.h"

#include <string>

#include <boost/json.hpp>

namespace qs::types::detail {

std::string_view jsonKindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: return "object";
    case boost::json::kind::array: return "array";
    case boost::json::kind::string: return "string";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::null: return "null";
    default: return "number";
  }
}

Error cannotUnmarshal(const boost::json::value& v, std::string_view target) {
  std::string text = "json: cannot unmarshal ";
  text += jsonKindName(v);
  text += " into value of type ";
  text += target;
  return Error(std::move(text));
}

Error cannotUnmarshalField(const boost::json::value& v, std::string_view field, std::string_view type) {
  std::string text = "json: cannot unmarshal ";
  text += jsonKindName(v);
  text += " into field ";
  text += field;
  text += " of type ";
  text += type;
  return Error(std::move(text));
}

}  // namespace qs::types::detail
