#pragma once

// Errors of reading JSON into the value types, worded alike for all of
// them (errors about one member use json::cannotRead). Internal to the
// types package.

#include <string_view>

#include "framework/tools/errors/error.h"

namespace boost::json {
class value;
}

namespace qs::types::detail {

// "json: cannot unmarshal <kind> into value of type <target>".
[[nodiscard]] Error cannotUnmarshal(const boost::json::value& v, std::string_view target);

}  // namespace qs::types::detail
