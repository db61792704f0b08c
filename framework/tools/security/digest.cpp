#include "framework/tools/security/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

#include "framework/tools/security/base64.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::security {

namespace {

// The digest functions only fail on allocation failure or a broken OpenSSL
// installation; nothing sensible can continue then.
[[noreturn]] void digestFailed(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

std::string digest(const EVP_MD* md, std::string_view data, const char* what) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) digestFailed(what);
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string S256Challenge(std::string_view verifier) {
  return base64Encode(digest(EVP_sha256(), verifier, "SHA-256"), Base64::RawURL);
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

Result<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = textfmt::hexDigitValue(text[i]);
    const int lo = textfmt::hexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("encoding/hex: invalid byte");
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string MD5(std::string_view text) { return hexEncode(digest(EVP_md5(), text, "MD5")); }

std::string SHA256Hex(std::string_view data) { return hexEncode(digest(EVP_sha256(), data, "SHA-256")); }

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A valid pointer even for an empty key: OpenSSL treats a null key as
  // "reuse the previous key".
  static const unsigned char kNoKey = 0;
  // HMAC replaces a key longer than the hash block by its hash; doing it here
  // keeps any length within the int OpenSSL takes.
  std::string hashedKey;
  if (key.size() > 64) {
    hashedKey = digest(EVP_sha256(), key, "SHA-256");
    key = hashedKey;
  }
  const void* k = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &len) == nullptr)
    digestFailed("HMAC-SHA256");
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace qs::security
