#pragma once

// Converted statement texts, shared by every connection: the same
// statements run again and again, so each text is converted once.

#include <memory>
#include <string_view>

#include "framework/tools/sqldb/query.h"

namespace qs::sqldb {

// The conversion of `sql` (see prepareNotation), from a bounded process-wide
// cache of recently used texts.
[[nodiscard]] std::shared_ptr<const PreparedText> cachedNotation(std::string_view sql);

}  // namespace qs::sqldb
