#pragma once

// Warnings of the blob package, written to standard error with the date
// and time in front, as the process's default logger does.

#include <source_location>
#include <string>
#include <string_view>

namespace qs::filesystem::blob::detail {

void logWarning(std::string_view message);

// " (file:line)" of where a reader or writer was made, or "" when unknown.
[[nodiscard]] std::string whereText(const std::source_location& where);

}  // namespace qs::filesystem::blob::detail
