#pragma once

// Internal to the search package: decoding of URL query texts.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::search::detail {

// The key/value pairs of "a=1&b=x+y" in order: split on "&", each pair at
// its first "=", keys and values percent-decoded with "+" read as a blank.
// Fails for a malformed percent escape and for a key holding ";".
[[nodiscard]] qs::Result<std::vector<std::pair<std::string, std::string>>> parseUrlQuery(std::string_view text);

}  // namespace qs::search::detail
