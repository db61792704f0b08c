/*
 * Sets PATH for each case, compares the result of LookPath and puts the saved value back at the
 * end.
 */
#include "framework/tools/osutils/look_path.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace qs::osutils {
namespace {

TEST(LookPath, AbsoluteDirectoriesOfPathOnly) {
  const char* old = std::getenv("PATH");
  // Copied into a string, because the setenv calls below may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  struct Case {
    const char* path;
    const char* program;
    // Holds no value where the lookup must fail.
    std::optional<std::string> want;
  } cases[] = {
      {"/nonexistent:/bin", "sh", "/bin/sh"},
      {"bin:.:", "sh", std::nullopt},  // relative directories are never searched
      {"/bin", "/bin/sh", "/bin/sh"},
      {"/bin", "./no-such-program", std::nullopt},
      {"/bin", "", std::nullopt},
      {"/bin", "no-such-program-here", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ::setenv("PATH", c.path, 1);
    EXPECT_EQ(LookPath(c.program), c.want);
  }
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace qs::osutils
