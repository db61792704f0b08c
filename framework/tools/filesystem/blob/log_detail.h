#pragma once

// Where the blob package's warnings (routine::plainLog) say a reader or
// writer was made.

#include <source_location>
#include <string>

namespace qs::filesystem::blob::detail {

// " (file:line)" of where a reader or writer was made, or "" when unknown.
[[nodiscard]] std::string whereText(const std::source_location& where);

}  // namespace qs::filesystem::blob::detail
