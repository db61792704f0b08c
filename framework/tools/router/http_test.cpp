// Header names: the canonical form of a name made of token bytes, and any
// other name kept as it came.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "framework/tools/router/http.h"

namespace qs::router {
namespace {

TEST(HeaderNameTest, TokenBytesAreTheRFCSet) {
  const std::string_view punctuation = "!#$%&'*+-.^_`|~";
  for (int b = 0; b < 256; ++b) {
    const bool want = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                      (b != 0 && punctuation.find(static_cast<char>(b)) != std::string_view::npos);
    EXPECT_EQ(IsTokenByte(static_cast<unsigned char>(b)), want) << b;
    // A name holding the byte: canonical when it is a token byte, else as given.
    const std::string name = std::string("x-") + static_cast<char>(b) + "y";
    std::string canonical = name;
    if (want) {
      canonical[0] = 'X';
      if (b >= 'a' && b <= 'z') canonical[2] = static_cast<char>(b - 'a' + 'A');
      const bool upperNext = b == '-';
      canonical[3] = upperNext ? 'Y' : 'y';
    }
    EXPECT_EQ(CanonicalHeaderKey(name), canonical) << b;
  }
}

TEST(HeaderNameTest, Canonical) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"content-type", "Content-Type"}, {"X-FORWARDED-FOR", "X-Forwarded-For"}, {"", ""},
      {"a--b", "A--B"},                 {"with space", "with space"},          {"1st-x", "1st-X"},
  };
  for (const auto& tc : cases) EXPECT_EQ(CanonicalHeaderKey(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace qs::router
