#pragma once

// Lexical path helpers: no file system access.

#include <string>

namespace qs::osutils {

// The path without redundant separators, "." and ".." elements or a
// trailing separator; "." for an empty result.
[[nodiscard]] std::string CleanPath(const std::string& p);
// The last element ("/" for the root, "." for an empty path); trailing
// separators are ignored.
[[nodiscard]] std::string BaseName(const std::string& p);
// Everything but the last element, cleaned ("." without a separator).
[[nodiscard]] std::string DirName(const std::string& p);
// The two joined and cleaned.
[[nodiscard]] std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace qs::osutils
