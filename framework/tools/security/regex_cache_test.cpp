#include "framework/tools/security/regex_cache.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

namespace qs::security {
namespace {

TEST(CompiledRegexTest, OnePatternIsCompiledOnceAndShared) {
  const auto first = compiledRegex("^[a-z0-9]+$");
  ASSERT_TRUE(first->ok());
  EXPECT_EQ(compiledRegex("^[a-z0-9]+$").get(), first.get());
  EXPECT_TRUE(RE2::PartialMatch("abc123", *first));
  EXPECT_FALSE(RE2::PartialMatch("abc-123", *first));
  EXPECT_NE(compiledRegex("^[a-z]+$").get(), first.get());
}

TEST(CompiledRegexTest, APatternThatDoesNotCompileSaysSo) {
  EXPECT_FALSE(compiledRegex("(unclosed")->ok());
  EXPECT_FALSE(compiledRegex("(unclosed")->ok());
}

}  // namespace
}  // namespace qs::security
