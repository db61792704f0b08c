/*
 * Checks the run directory list against the environment the test runs in, and the prefix match
 * against lists of its own.
 */
#include "framework/tools/osutils/run_dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qs::osutils {
namespace {

TEST(RunDirsTest, TemporaryDirectory) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string want = tmp && *tmp ? tmp : "/tmp";
  // The expected value is worked out from TMPDIR as found, since the list is fixed on first use
  // and setting the variable here could come too late.
  ASSERT_EQ(RunDirs().size(), 1u);
  EXPECT_EQ(RunDirs()[0], want);
  EXPECT_TRUE(IsDevelopmentRun(want + "/build123/app"));
}

TEST(RunDirsTest, Prefixes) {
  const std::vector<std::string> dirs{"", "/tmp"};
  EXPECT_TRUE(hasRunDirPrefix("/tmp/build/app", dirs));
  EXPECT_FALSE(hasRunDirPrefix("/usr/local/bin/app", dirs)) << "an empty entry never matches";
  EXPECT_FALSE(hasRunDirPrefix("./app", dirs));
  EXPECT_FALSE(hasRunDirPrefix("", std::vector<std::string>{""}));
}

}  // namespace
}  // namespace qs::osutils
