/*
 * Wraps an ECDSA P-256 private key for ACME use: PEM for storage, the public half as a JWK, its
 * thumbprint, and ES256 signatures. Keys enter through Generate or FromPEM, and both yield only
 * P-256 keys, which the fixed 32-byte fields in JWK and SignES256 rely on. Thumbprint hashes
 * exactly the bytes that JWK returns, so the two change together.
 */
#include "framework/apis/autocert/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>

#include "framework/tools/json/json.h"
#include "framework/tools/security/base64.h"

namespace qs::apis::autocert {

namespace {

constexpr size_t kP256CoordinateBytes = 32;

struct KeyOpenSSLFree {
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(BIGNUM* n) const { BN_free(n); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// Takes over the caller's reference; EVP_PKEY_free runs when the last copy of the shared_ptr goes
// away.
std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* pkey) { return std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free); }

// A big number as a fixed-width big-endian field, as JWK coordinates and
// ES256 signature halves are written: leading zero bytes are kept.
Result<std::string> fixedWidth(const BIGNUM* n, std::string_view what) {
  std::string out(kP256CoordinateBytes, '\0');
  // The number 5 comes out as 31 zero bytes followed by 0x05. A number too large for 32 bytes
  // gives -1 rather than a truncated field.
  if (BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) < 0) {
    return fail(openSSLFailure(what));
  }
  return out;
}

Result<std::string> publicCoordinate(EVP_PKEY* pkey, const char* param) {
  // Starting from null makes OpenSSL allocate the number, which then has to be freed here.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, param, &raw) != 1) return fail(openSSLFailure("reading the public key"));
  const std::unique_ptr<BIGNUM, KeyOpenSSLFree> n(raw);
  return fixedWidth(n.get(), "encoding the public key");
}

bool isP256(EVP_PKEY* pkey) {
  if (EVP_PKEY_is_a(pkey, "EC") != 1) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
    // The caller gets a plain false, so the queue is emptied; otherwise a later openSSLFailure
    // would report this entry as its own cause.
    ERR_clear_error();
    return false;
  }
  // OpenSSL's name for the curve that a JWK calls P-256.
  return std::string_view(group, len) == "prime256v1";
}

}  // namespace

Error openSSLFailure(std::string_view what) {
  std::string text(what);
  bool first = true;
  // Each call removes the oldest entry of this thread's error queue, so the queue is empty
  // afterwards. Two entries read "what: first; second", and an empty queue gives "what: failed".
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  if (first) text += ": failed";
  return Error(std::move(text));
}

std::string sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest sets len to 32 for SHA-256, and only that much of the larger buffer is returned, as
  // raw bytes and not as hex.
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) != 1) {
    // Only a broken OpenSSL installation gets here; hashing cannot go on.
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

Result<ECKey> ECKey::Generate() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (pkey == nullptr) return fail(openSSLFailure("generating a P-256 key"));
  return ECKey(ownKey(pkey));
}

Result<ECKey> ECKey::FromPEM(std::string_view pem) {
  const std::unique_ptr<BIO, KeyOpenSSLFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail(openSSLFailure("reading a private key"));
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (raw == nullptr) return fail(openSSLFailure("reading a private key"));
  // Ownership is taken before the curve check, so a rejected key is freed as well.
  auto pkey = ownKey(raw);
  if (!isP256(pkey.get())) return fail("reading a private key: not an ECDSA P-256 key");
  return ECKey(std::move(pkey));
}

Result<std::string> ECKey::PEM() const {
  const std::unique_ptr<BIO, KeyOpenSSLFree> bio(BIO_new(BIO_s_mem()));
  // The null cipher means the key is written unencrypted, in the traditional "EC PRIVATE KEY" form
  // that FromPEM can read back.
  if (!bio ||
      PEM_write_bio_PrivateKey_traditional(bio.get(), pkey_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(openSSLFailure("writing a private key"));
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // data points into memory owned by the BIO, so the bytes are copied before the BIO is freed on
  // return.
  return std::string(data, static_cast<size_t>(len));
}

Result<std::string> ECKey::JWK() const {
  QS_ASSIGN_OR_RETURN(const std::string x, publicCoordinate(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_X));
  QS_ASSIGN_OR_RETURN(const std::string y, publicCoordinate(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_Y));
  json::Writer w;
  // The order crv, kty, x, y matters: a JWK thumbprint (RFC 7638) is taken over the required
  // members in lexicographic order. Adding or moving a member here would change what Thumbprint
  // returns.
  w.beginObject();
  w.key("crv");
  w.string("P-256");
  w.key("kty");
  w.string("EC");
  w.key("x");
  w.string(security::base64Encode(x, security::Base64::RawURL));
  w.key("y");
  w.string(security::base64Encode(y, security::Base64::RawURL));
  w.endObject();
  return w.take();
}

Result<std::string> ECKey::Thumbprint() const {
  QS_ASSIGN_OR_RETURN(const std::string jwk, JWK());
  return security::base64Encode(sha256(jwk), security::Base64::RawURL);
}

Result<std::string> ECKey::SignES256(std::string_view data) const {
  const std::unique_ptr<EVP_MD_CTX, KeyOpenSSLFree> ctx(EVP_MD_CTX_new());
  size_t derLen = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &derLen, reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1) {
    return fail(openSSLFailure("signing"));
  }
  // The call with a null output only gave an upper bound for the size. The second call signs and
  // sets derLen to the real length, which can be smaller, so the decoding below uses derLen and
  // not der.size().
  std::string der(derLen, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &derLen,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return fail(openSSLFailure("signing"));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // OpenSSL produces a DER structure whose integers vary in length, while ES256 wants r followed
  // by s at 32 bytes each. Decoding and padding both halves gives 64 bytes every time.
  const std::unique_ptr<ECDSA_SIG, KeyOpenSSLFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
  if (!sig) return fail(openSSLFailure("decoding a signature"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to sig and must not be freed separately.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  QS_ASSIGN_OR_RETURN(std::string out, fixedWidth(r, "encoding a signature"));
  QS_ASSIGN_OR_RETURN(const std::string sHalf, fixedWidth(s, "encoding a signature"));
  out += sHalf;
  return out;
}

}  // namespace qs::apis::autocert
