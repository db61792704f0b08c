#include "framework/tools/security/encrypt.h"

#include <gtest/gtest.h>

#include "framework/tools/security/base64.h"

namespace qs::security {
namespace {

const std::string kKey32 = "abcdefghijklmnopqrstuvwxyz012345";

TEST(EncryptTest, RoundTripsWithEveryAesKeySize) {
  const std::string binary("\0\x01\xff data", 8);
  for (std::string key : {std::string(16, 'k'), std::string(24, 'k'), kKey32}) {
    for (const std::string& data : {std::string(), std::string("secret"), binary, std::string(5000, 'z')}) {
      auto sealed = Encrypt(data, key);
      ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
      // nonce (12) + data + tag (16), standard Base64 with padding.
      EXPECT_EQ(base64Decode(*sealed, Base64::Std).value().size(), 12 + data.size() + 16);
      auto opened = Decrypt(*sealed, key);
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      EXPECT_EQ(*opened, data);
    }
  }
}

TEST(EncryptTest, SameDataEncryptsDifferently) {
  EXPECT_NE(Encrypt("same", kKey32).value(), Encrypt("same", kKey32).value());
}

TEST(EncryptTest, KeyOfAnotherLengthFailsBothWays) {
  const std::string key31 = kKey32.substr(0, 31);
  const std::string sealed = Encrypt("data", kKey32).value();
  for (const std::string& key : {key31, std::string(), std::string(33, 'k')}) {
    auto e = Encrypt("data", key);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), "invalid key size " + std::to_string(key.size()));
    auto d = Decrypt(sealed, key);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), e.error().message());
  }
}

TEST(EncryptTest, WrongKeyOrAlteredTextFailsAuthentication) {
  const std::string sealed = Encrypt("the settings document", kKey32).value();
  std::string otherKey = kKey32;
  otherKey[0] = 'A';
  auto wrong = Decrypt(sealed, otherKey);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(is(wrong.error(), ErrMessageAuthenticationFailed));

  // Every single-character change fails: in the nonce, the body or the tag.
  for (size_t i = 0; i < sealed.size() && sealed[i] != '='; ++i) {
    std::string altered = sealed;
    altered[i] = altered[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(Decrypt(altered, kKey32).has_value()) << "position " << i;
  }
}

TEST(EncryptTest, MalformedTextFailsWithoutReadingPastIt) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"not base64!", "illegal base64 data at input byte 3"},
      {"", "encrypted data is too short"},
      {base64Encode("short", Base64::Std), "encrypted data is too short"},             // below the nonce
      {base64Encode(std::string(27, 'n'), Base64::Std), "encrypted data is too short"},  // nonce without a full tag
  };
  for (const auto& c : cases) {
    auto r = Decrypt(c.text, kKey32);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  auto tagOnly = Decrypt(base64Encode(std::string(28, 'n'), Base64::Std), kKey32);
  ASSERT_FALSE(tagOnly.has_value());
  EXPECT_TRUE(is(tagOnly.error(), ErrMessageAuthenticationFailed));
}

}  // namespace
}  // namespace qs::security
