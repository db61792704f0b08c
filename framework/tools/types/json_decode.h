#pragma once

// Errors of reading JSON into the value types, worded alike for all of
// them. Internal to the types package.

#include <string_view>

#include "framework/tools/errors/error.h"

namespace boost::json {
class value;
}

namespace qs::types::detail {

// "object", "array", "string", "number", "bool" or "null".
[[nodiscard]] std::string_view jsonKindName(const boost::json::value& v);

// "json: cannot unmarshal <kind> into value of type <target>".
[[nodiscard]] Error cannotUnmarshal(const boost::json::value& v, std::string_view target);

// "json: cannot unmarshal <kind> into field <field> of type <type>".
[[nodiscard]] Error cannotUnmarshalField(const boost::json::value& v, std::string_view field,
                                         std::string_view type);

}  // namespace qs::types::detail
