#include "framework/tools/security/random.h"

#include <gtest/gtest.h>

#include <set>

namespace qs::security {
namespace {

constexpr std::string_view kIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

TEST(RandomStringTest, DrawsOnlyFromTheAlphabet) {
  for (auto* gen : {&RandomStringWithAlphabet, &PseudorandomStringWithAlphabet}) {
    const std::string s = gen(15, kIdAlphabet);
    ASSERT_EQ(s.size(), 15u);
    EXPECT_EQ(s.find_first_not_of(kIdAlphabet), std::string::npos) << s;
    EXPECT_EQ(gen(8, "x"), "xxxxxxxx");
    EXPECT_EQ(gen(0, kIdAlphabet), "");
  }
}

TEST(RandomStringTest, DefaultAlphabetAndVariety) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string a = RandomString(20), b = PseudorandomString(20);
    EXPECT_EQ(a.find_first_not_of(kDefaultAlphabet), std::string::npos);
    EXPECT_EQ(b.find_first_not_of(kDefaultAlphabet), std::string::npos);
    seen.insert(a);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomStringTest, SecureUniformStaysBelowTheBound) {
  for (uint64_t bound : {uint64_t{1}, uint64_t{2}, uint64_t{7}, uint64_t{1} << 63}) {
    for (int i = 0; i < 100; ++i) {
      auto v = trySecureUniform(bound);
      ASSERT_TRUE(v.has_value());
      EXPECT_LT(*v, bound);
      EXPECT_LT(secureUniform(bound), bound);
    }
  }
  EXPECT_FALSE(trySecureUniform(0).has_value());
}

}  // namespace
}  // namespace qs::security
