#pragma once

// JSON forms of a store of dynamic values.

#include <string>
#include <string_view>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/store/store.h"

namespace qs::store {

// A JSON object of every entry (keys sorted); "{}" when empty.
[[nodiscard]] Result<std::string> MarshalJSON(const Store<Any>& s);
// Decodes a JSON object and merges its members into the store; on a
// decoding error the store keeps its entries.
[[nodiscard]] Status UnmarshalJSON(Store<Any>& s, std::string_view text);

}  // namespace qs::store
