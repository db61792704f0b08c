#pragma once

// Starting a program that runs on its own: the caller does not wait for it,
// and its exit is collected in the background so it leaves no zombie.

#include <string>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::osutils {

// Starts `program` (looked up on PATH) with `args`, with standard input and
// output on the null device. Returns once the program has been started, or
// the error of starting it (a missing program included). No shell is
// involved: the arguments reach the program as they are.
[[nodiscard]] Status StartDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace qs::osutils
