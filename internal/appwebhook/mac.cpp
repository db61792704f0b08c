/*
 * Wraps OpenSSL digests and the framework's Base64 for the signature code. Digests and MACs come
 * back as raw bytes, which callers pass through hexLower() or base64Std() to get text. The digest
 * functions report an OpenSSL failure as an empty string, while the decoders return an error. No
 * state is shared between calls.
 */
#include "internal/appwebhook/mac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "framework/tools/security/base64.h"

namespace tavix::appwebhook {

namespace {

// SHA-256 is returned after the switch, so each path yields a digest and never null.
const EVP_MD* digestOf(MacAlgorithm a) {
  switch (a) {
    case MacAlgorithm::Sha1:
      return EVP_sha1();
    case MacAlgorithm::Sha512:
      return EVP_sha512();
    case MacAlgorithm::Sha256:
      break;
  }
  return EVP_sha256();
}

}  // namespace

std::optional<MacAlgorithm> macAlgorithmNamed(std::string_view name) {
  if (name == "sha1") return MacAlgorithm::Sha1;
  if (name == "sha256") return MacAlgorithm::Sha256;
  if (name == "sha512") return MacAlgorithm::Sha512;
  return std::nullopt;
}

// The result is 20, 32 or 64 raw bytes for SHA-1, SHA-256 and SHA-512, and may contain zero bytes.
std::string hmac(MacAlgorithm algorithm, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // OpenSSL reads a null key as "keep the previous key": an empty key needs
  // a valid pointer.
  static const unsigned char kNoKey = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kNoKey) : static_cast<const void*>(key.data());
  if (HMAC(digestOf(algorithm), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string sha256Hex(std::string_view data) { return hexLower(sha256(data)); }

std::string hexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes must be read as unsigned: a negative char would index outside kDigits. 0xAF gives 10
  // and 15, so "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string base64Std(std::string_view bytes) { return qs::security::base64Encode(bytes, qs::security::Base64::Std); }

std::string base64StdRaw(std::string_view bytes) {
  std::string s = base64Std(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

qs::Result<std::string> base64StdDecode(std::string_view text) {
  return qs::security::base64Decode(text, qs::security::Base64::Std);
}

qs::Result<std::string> base64StdRawDecode(std::string_view text) {
  if (text.find('=') != std::string_view::npos) return qs::fail("illegal base64 data: padding in unpadded text");
  // One character left over holds six bits, less than a byte, so no padding can complete it. Two
  // or three left over are filled up below: "QUI" becomes "QUI=" and decodes to "AB".
  if (text.size() % 4 == 1) return qs::fail("illegal base64 data: truncated text");
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');
  return base64StdDecode(padded);
}

qs::Result<std::string> base64StdLenientDecode(std::string_view text) {
  auto padded = base64StdDecode(text);
  if (padded) return padded;
  auto raw = base64StdRawDecode(text);
  if (raw) return raw;
  // When both readings fail, the caller gets the error of the padded one.
  return padded;
}

}  // namespace tavix::appwebhook
