#pragma once

#include <string>
#include <string_view>

namespace qs::apis {

// A redirect target built from a request path that stays on this server:
// "/" for a path holding any ASCII control character (browsers drop tabs
// and line breaks, so "/\t/host" would become "//host"); a path of more
// than one character whose first two are each "/" or "\" becomes "/" and
// the path without its leading "/" and "\"; anything else is unchanged.
[[nodiscard]] std::string safeRedirectPath(std::string_view path);

}  // namespace qs::apis
