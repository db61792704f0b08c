#pragma once

// Keeping revealed secret values out of what a function leaves behind (its
// logs and its final error), and members whose names say they hold
// credentials out of logged fields.

#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/any/any.h"

namespace tavix::appfunction {

// Every occurrence of each non-empty value replaced by "[REDACTED]".
[[nodiscard]] std::string redact(std::string_view text, const std::vector<std::string>& secrets);

// Objects: members whose lower-cased key contains "secret", "token",
// "password", "authorization" or "cookie" become "[REDACTED]", the others
// are redacted in depth; lists element by element; texts by value.
[[nodiscard]] qs::Any redactValue(const qs::Any& value, const std::vector<std::string>& secrets);

}  // namespace tavix::appfunction
