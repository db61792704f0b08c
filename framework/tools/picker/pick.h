#pragma once

// Trims a JSON answer to the keys a client names in "fields":
//   "title,expand.author.name,description:excerpt(200,true),*"
// Paths are dotted, "*" stands for every key of its level, and a path may
// carry a modifier that transforms its value.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/picker/modifier.h"
#include "framework/tools/search/provider.h"

namespace qs::picker {

// Key path -> its modifier, or null.
using Selection = std::map<std::string, std::shared_ptr<const Modifier>, std::less<>>;

// The data as a JSON tree (numbers as doubles, typed values by their JSON
// form) trimmed to the selection. Fails for a malformed selection and for
// data that has no JSON form (NaN, infinities); a modifier's failure is not
// reported.
[[nodiscard]] qs::Result<Any> Pick(const Any& data, std::string_view fields);
// A list page: the items are picked; "page", "perPage", "totalItems" and
// "totalPages" stay.
[[nodiscard]] qs::Result<Any> Pick(const search::Result& page, std::string_view fields);

[[nodiscard]] qs::Result<Selection> parseFields(std::string_view fields);
[[nodiscard]] qs::Result<std::shared_ptr<const Modifier>> initModifer(std::string_view expression);
// Trims `value` in place.
[[nodiscard]] Status pickParsedFields(Any& value, const Selection& selection);
[[nodiscard]] Status pickMapFields(Any::Map& object, const Selection& selection);

}  // namespace qs::picker
