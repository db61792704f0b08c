#pragma once

// The values of fields that hold one or several texts (select, relation):
// a single field keeps one text, a multiple field a list, and their
// setters take the modified keys "+name" (prepend), "name+" (append) and
// "name-" (subtract).

#include <string>
#include <string_view>
#include <vector>

#include "framework/core/field.h"
#include "framework/tools/any/any.h"

namespace qs::core {

// The distinct non-empty texts of a value, in first-seen order.
[[nodiscard]] std::vector<std::string> uniqueTextList(const Any& value);

// A multiple field keeps the list; a single one its last item, or "".
[[nodiscard]] Any normalizeTextList(std::vector<std::string> items, bool multiple);

// The setter of one of the keys name, "+name", "name+", "name-", or none.
[[nodiscard]] SetterFunc findTextListSetter(const std::string& name, std::string_view key, bool multiple);

}  // namespace qs::core
