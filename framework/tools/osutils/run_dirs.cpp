/*
 * Decides by path prefix whether a program was started from the temporary directory.
 */
#include "framework/tools/osutils/run_dirs.h"

#include <cstdlib>
#include <vector>

namespace qs::osutils {

std::span<const std::string> RunDirs() {
  // Computed once, so a later change of TMPDIR has no effect and the returned span stays valid.
  static const std::vector<std::string> dirs = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::vector<std::string>{tmp && *tmp ? std::string(tmp) : std::string("/tmp")};
  }();
  return dirs;
}

bool hasRunDirPrefix(std::string_view path, std::span<const std::string> dirs) {
  for (const std::string& dir : dirs) {
    // Each path starts with the empty string, so an empty entry would match everything.
    if (!dir.empty() && path.starts_with(dir)) return true;
  }
  return false;
}

bool IsDevelopmentRun(std::string_view argv0) { return hasRunDirPrefix(argv0, RunDirs()); }

}  // namespace qs::osutils
