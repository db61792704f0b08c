#pragma once

// Errors of failed system calls, written "op path: reason" with the reason
// in lower case ("rename a b: directory not empty").

#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::osutils::detail {

// The reason text of an errno value, first letter in lower case.
[[nodiscard]] std::string errnoText(int err);

// "op target: reason".
[[nodiscard]] Error sysError(std::string_view op, std::string_view target, int err);

}  // namespace qs::osutils::detail
