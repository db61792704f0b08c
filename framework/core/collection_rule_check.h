#pragma once

// Whether an access rule of a collection compiles: the one place the
// collection validator asks, so that the record field resolver can take
// over the check without the validator changing.

#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::core {

class App;
class Collection;

// Ok when `rule` compiles as a filter against the collection's submitted
// fields; otherwise the compiler's error, whose text the validator reports.
// Until the record field resolver is wired in, only the filter syntax is
// checked.
[[nodiscard]] Status checkRuleCompiles(App& app, const Collection& collection, std::string_view rule);

}  // namespace qs::core
