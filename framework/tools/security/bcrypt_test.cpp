/*
 * Exercises hashing and checking together, using low costs to keep the runs short. The tests cover
 * the form of new hashes, the default cost, refused passwords, published vectors and malformed
 * hashes. The default cost is shared by the whole process, so the test that changes it puts the
 * earlier value back.
 */
#include "framework/tools/security/bcrypt.h"

#include <string>

#include <gtest/gtest.h>

namespace qs::security {
namespace {

TEST(BcryptTest, GeneratesVersion2aAtTheGivenCost) {
  auto hash = GenerateFromPassword("123456", 4);
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(hash->size(), 60u);
  // The cost is written with two digits, so 4 appears as "04".
  EXPECT_TRUE(hash->starts_with("$2a$04$")) << *hash;
  EXPECT_TRUE(CompareHashAndPassword(*hash, "123456"));
  auto mismatch = CompareHashAndPassword(*hash, "1234567");
  // A wrong password must give the mismatch sentinel, so callers can tell it from a broken hash.
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(is(mismatch.error(), ErrBcryptMismatch));

  auto other = GenerateFromPassword("123456", 4);
  ASSERT_TRUE(other);
  EXPECT_NE(*hash, *other) << "every hash has its own salt";
}

TEST(BcryptTest, CostBelowMinimumUsesTheDefault) {
  // Remembers the current default, which the test program may already have lowered.
  const int lowered = DefaultBcryptCost();
  SetDefaultBcryptCost(kBcryptDefaultCost);
  // A cost of 0 is below the minimum of 4 and so selects the default, here 10.
  auto hash = GenerateFromPassword("x", 0);
  SetDefaultBcryptCost(lowered);
  ASSERT_TRUE(hash);
  EXPECT_TRUE(hash->starts_with("$2a$10$")) << *hash;
  // Too high a cost is an error and is not replaced by the default.
  EXPECT_FALSE(GenerateFromPassword("x", 32));

  // The lowered default, clamped to the valid range.
  for (const auto& [asked, used] : {std::pair{5, "$2a$05$"}, {1, "$2a$04$"}}) {
    // 5 is used as it is, while 1 is raised to the minimum of 4.
    SetDefaultBcryptCost(asked);
    auto h = GenerateFromPassword("x", 0);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->starts_with(used)) << *h;
  }
  SetDefaultBcryptCost(lowered);
}

TEST(BcryptTest, RefusesUnusablePasswords) {
  // 73 bytes is the first length refused; 72 just below must still work.
  auto tooLong = GenerateFromPassword(std::string(73, 'a'), 4);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_TRUE(GenerateFromPassword(std::string(72, 'a'), 4));
  // 40 three-byte characters: short in characters, too long in bytes.
  std::string wide;
  // 40 times 3 bytes makes 120, well over the limit of 72.
  for (int i = 0; i < 40; ++i) wide += "\xe2\x82\xac";
  EXPECT_TRUE(is(GenerateFromPassword(wide, 4).error(), ErrBcryptPasswordTooLong));

  // The explicit length of 5 keeps the NUL and what follows; without it the string would end after
  // "ab".
  auto nul = GenerateFromPassword(std::string("ab\0cd", 5), 4);
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().message().find("NUL"), std::string::npos);
}

// Published vectors. The 8-bit one tells the modern algorithm apart from
// the legacy "$2a$" quirk of some libraries: a "$2a$" hash must verify as
// every other implementation computes it.
TEST(BcryptTest, KnownVectors) {
  // The same salt and digest appear under "$2a$", "$2b$" and "$2y$" and must match each time, so
  // the prefix may not affect the result. Two entries must not match: the digest of the legacy
  // quirk, and a password that differs in its last character.
  struct Case {
    const char* hash;
    std::string password;
    bool match;
  };
  const Case cases[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", true},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy", "", true},
      {"$2a$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff\xa3", true},
      {"$2b$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff\xa3", true},
      {"$2y$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff\xa3", true},
      {"$2a$05$/OK.fbVrR/bpIqNJ5ianF.nqd1wy.pTMdcvrRWxyiGL2eMz.2a85.", "\xff\xff\xa3", false},
      {"$2a$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq", "\xa3", true},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*V", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareHashAndPassword(c.hash, c.password).has_value(), c.match) << c.hash;
  }
}

TEST(BcryptTest, MalformedHashes) {
  // The hash with cost 99 has the full length and a known prefix, so it gets as far as the range
  // check. The last one is a single character short.
  for (const char* hash : {"", "$2a$", "plain", "$1$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
                           "$2a$99$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
                           "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOe"}) {
    auto st = CompareHashAndPassword(hash, "U*U");
    ASSERT_FALSE(st) << hash;
    // A malformed hash must not look like a wrong password, so any error but the mismatch sentinel
    // is accepted.
    EXPECT_FALSE(is(st.error(), ErrBcryptMismatch)) << hash;
  }
}

}  // namespace
}  // namespace qs::security
