#pragma once

// Writing names and values into builder notation.

#include <string>
#include <string_view>

#include "framework/tools/sqldb/value.h"

namespace qs::sqldb {

// "{{name}}" / "[[name]]" when the name reads back unchanged from the
// notation; otherwise the name quoted directly (expressions pass through).
[[nodiscard]] std::string tableRef(std::string_view name);
[[nodiscard]] std::string columnRef(std::string_view name);

// Adds `v` under a fresh generated name ("p<N>", N from the map size and
// raised past names already taken) and returns its placeholder "{:p<N>}".
[[nodiscard]] std::string addParam(Params& params, Value v);

}  // namespace qs::sqldb
