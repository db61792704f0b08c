#pragma once

// Regular expressions compiled once per pattern, for patterns that come
// from configuration (field patterns) and are matched on every save.

#include <memory>
#include <string_view>

namespace re2 {
class RE2;
}

namespace qs::security {

// `pattern` compiled in the engine's default syntax, without logging its
// errors; a pattern that does not compile gives an expression whose ok() is
// false. The result is shared and safe to match from many threads.
[[nodiscard]] std::shared_ptr<const re2::RE2> compiledRegex(std::string_view pattern);

}  // namespace qs::security
