#pragma once

// Finding a program to run.

#include <optional>
#include <string>

namespace qs::osutils {

// The program's path: a name with a slash as it stands when it is
// executable; a bare name searched in the absolute directories of PATH only
// (a relative one would run whatever the working directory holds).
[[nodiscard]] std::optional<std::string> LookPath(const std::string& program);

}  // namespace qs::osutils
