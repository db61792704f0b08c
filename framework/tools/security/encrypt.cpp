#include "framework/tools/security/encrypt.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "framework/tools/security/base64.h"
#include "framework/tools/security/random.h"

namespace qs::security {

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Each EVP update takes an int length.
constexpr size_t kChunk = size_t{1} << 30;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Result<const EVP_CIPHER*> cipherFor(std::string_view key) {
  switch (key.size()) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return fail(fmt::format("invalid key size {}", key.size()));
  }
}

// The text of OpenSSL's last error for a step that should not fail.
Error opensslError(std::string_view step) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return Error(fmt::format("aes-gcm {}: {}", step, buf));
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Runs `in` through the context's update step into `out` (same length: GCM
// is a stream mode).
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view in, unsigned char* out) {
  for (size_t off = 0; off < in.size(); off += kChunk) {
    const int n = static_cast<int>(std::min(kChunk, in.size() - off));
    int written = 0;
    const int rc = encrypt ? EVP_EncryptUpdate(ctx, out + off, &written, bytes(in) + off, n)
                           : EVP_DecryptUpdate(ctx, out + off, &written, bytes(in) + off, n);
    if (rc != 1 || written != n) return false;
  }
  return true;
}

}  // namespace

Result<std::string> Encrypt(std::string_view data, std::string_view key) {
  QS_ASSIGN_OR_RETURN(const EVP_CIPHER* cipher, cipherFor(key));

  // nonce ‖ ciphertext ‖ tag, written in place.
  std::string sealed(kNonceSize + data.size() + kTagSize, '\0');
  unsigned char* nonce = bytes(sealed);
  QS_TRY(readRandom(nonce, kNonceSize));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(opensslError("context"));
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, bytes(key), nonce) != 1) return fail(opensslError("init"));
  if (!update(ctx.get(), true, data, nonce + kNonceSize)) return fail(opensslError("seal"));
  int finalLen = 0;
  unsigned char scratch[16];
  if (EVP_EncryptFinal_ex(ctx.get(), scratch, &finalLen) != 1) return fail(opensslError("seal"));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          nonce + kNonceSize + data.size()) != 1)
    return fail(opensslError("tag"));
  return base64Encode(sealed, Base64::Std);
}

Result<std::string> Decrypt(std::string_view text, std::string_view key) {
  QS_ASSIGN_OR_RETURN(const EVP_CIPHER* cipher, cipherFor(key));
  QS_ASSIGN_OR_RETURN(std::string sealed, base64Decode(text, Base64::Std));
  if (sealed.size() < kNonceSize + kTagSize) return fail("encrypted data is too short");

  const std::string_view all(sealed);
  const std::string_view nonce = all.substr(0, kNonceSize);
  const std::string_view body = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
  std::string tag(all.substr(all.size() - kTagSize));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(opensslError("context"));
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, bytes(key), bytes(nonce)) != 1) return fail(opensslError("init"));
  std::string plain(body.size(), '\0');
  if (!update(ctx.get(), false, body, bytes(plain))) return fail(opensslError("open"));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), bytes(tag)) != 1)
    return fail(opensslError("tag"));
  int finalLen = 0;
  unsigned char scratch[16];
  if (EVP_DecryptFinal_ex(ctx.get(), scratch, &finalLen) != 1) {
    // Unauthenticated plaintext never leaves this function.
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    return fail(ErrMessageAuthenticationFailed);
  }
  return plain;
}

}  // namespace qs::security
