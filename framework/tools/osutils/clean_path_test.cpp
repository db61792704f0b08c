/*
 * Runs a table of paths through CleanPath and BaseName, then checks DirName and JoinPath on single
 * paths.
 */
#include "framework/tools/osutils/clean_path.h"

#include <gtest/gtest.h>

namespace qs::osutils {
namespace {

TEST(CleanPath, Lexical) {
  struct Case {
    std::string in, clean, base, dir;
  } cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"/srv//apps/./x/../demo/qs_data/", "/srv/apps/demo/qs_data", "qs_data", "/srv/apps/x/../demo"},
      {"qs_data", "qs_data", "qs_data", "."},
      {"./a/b", "a/b", "b", "."},
  };
  for (const auto& c : cases) {
    // For "/srv//apps/./x/../demo/qs_data/" normalizing drops "./", "x/.." and the doubled slash,
    // and the loop in CleanPath then drops the last slash.
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
  }
  EXPECT_EQ(DirName("/srv/apps/demo/qs_data"), "/srv/apps/demo");
  EXPECT_EQ(DirName("/qs_data"), "/");
  EXPECT_EQ(DirName("qs_data"), ".");
  EXPECT_EQ(JoinPath("/srv", "caddy/maint/demo.maint"), "/srv/caddy/maint/demo.maint");
}

}  // namespace
}  // namespace qs::osutils
