/*
 * Runs originFormTarget over a table of origin-form, absolute-form, "*" and host:port targets and
 * compares the exact text.
 */
#include "framework/tools/router/url_path.h"

#include <gtest/gtest.h>

namespace qs::router {
namespace {

TEST(OriginFormTargetTest, KeepsThePathAndQueryAsSent) {
  const struct {
    const char* target;
    const char* want;
  } cases[] = {
      {"/a%20b?x=1", "/a%20b?x=1"},
      {"//double", "//double"},
      {"https://www.example.com/a?b=1", "/a?b=1"},
      {"http://user@example.com:8080/a%2Fb", "/a%2Fb"},
      {"http://example.com?b=1", "/?b=1"},
      {"http://example.com", "/"},
      {"*", "/"},
      {"example.com:443", "/"},
  };
  // The target is added to the failure message because all cases share this one expectation.
  for (const auto& c : cases) EXPECT_EQ(originFormTarget(c.target), c.want) << c.target;
}

}  // namespace
}  // namespace qs::router
