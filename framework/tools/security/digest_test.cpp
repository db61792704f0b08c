#include "framework/tools/security/digest.h"

#include <gtest/gtest.h>

#include "framework/tools/security/base64.h"

namespace qs::security {
namespace {

TEST(DigestTest, S256ChallengeIsUnpaddedUrlSafeSha256) {
  // The example verifier and challenge of RFC 7636, appendix B.
  EXPECT_EQ(S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  for (std::string_view v : {"", "a", "verifier with spaces", "\xff\xfe"}) {
    const std::string c = S256Challenge(v);
    EXPECT_EQ(c.size(), 43u);
    EXPECT_NE(c.back(), '=');
    EXPECT_EQ(c.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  }
}

TEST(DigestTest, SHA256HexIsLowerCaseHex) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DigestTest, MD5IsLowerCaseHex) {
  EXPECT_EQ(MD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
}

TEST(DigestTest, HmacSha256KnownVectors) {
  // RFC 4231 test cases 2 and 6 (a key longer than the block).
  EXPECT_EQ(base64Encode(hmacSha256("Jefe", "what do ya want for nothing?"), Base64::Std),
            "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
  EXPECT_EQ(base64Encode(hmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
                         Base64::Std),
            "YOQxWR7gtn8Niiaqy/W3f44LxiE3KMUUBUYEDw7jf1Q=");
}

TEST(DigestTest, HexDecodeAndConstantTimeEqual) {
  EXPECT_EQ(hexDecode("0aFf").value(), std::string("\x0a\xff", 2));
  EXPECT_EQ(hexDecode("").value(), "");
  const std::string bytes("\x00\x7f\x80", 3);
  EXPECT_EQ(hexDecode(hexEncode(bytes)).value(), bytes);
  EXPECT_EQ(hexDecode("0g").error().message(), "encoding/hex: invalid byte");
  EXPECT_EQ(hexDecode("abc").error().message(), "encoding/hex: odd length hex string");
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
  EXPECT_FALSE(constantTimeEqual("a", "ab"));
}

}  // namespace
}  // namespace qs::security
