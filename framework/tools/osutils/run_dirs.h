#pragma once

// Whether the program runs straight from a temporary build rather than
// from an installed location.

#include <span>
#include <string>
#include <string_view>

namespace qs::osutils {

// The directories a temporary build runs from, fixed on first use: the
// temporary directory ($TMPDIR, or "/tmp" when it is unset or empty).
[[nodiscard]] std::span<const std::string> RunDirs();

// Whether `path` begins with one of the non-empty entries of `dirs`.
[[nodiscard]] bool hasRunDirPrefix(std::string_view path, std::span<const std::string> dirs);

// Whether the program's invocation path (argv[0]) begins with one of
// RunDirs().
[[nodiscard]] bool IsDevelopmentRun(std::string_view argv0);

}  // namespace qs::osutils
