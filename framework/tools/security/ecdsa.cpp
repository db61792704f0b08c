#include "framework/tools/security/ecdsa.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

namespace qs::security {

namespace ecdsa_detail {

constexpr size_t kCoordinateSize = 32;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PemBlock {
  std::string type;  // "PRIVATE KEY", "EC PRIVATE KEY", "PUBLIC KEY", ...
  std::string der;
};

// The first PEM block of the text, its bytes as they are (an encrypted
// block stays encrypted and then fails to parse: nothing ever prompts for
// a pass phrase).
Result<PemBlock> firstPemBlock(std::string_view pem) {
  if (pem.size() > static_cast<size_t>(INT_MAX)) return fail(ErrKeyMustBePEMEncoded);
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail("failed to allocate a memory buffer");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return fail(ErrKeyMustBePEMEncoded);
  }
  PemBlock out{name ? name : "", std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

// A private key from SEC 1 or PKCS #8 DER; null when it is neither.
PkeyPtr privateKeyFromDER(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  if (!key) ERR_clear_error();
  return key;
}

PkeyPtr publicKeyFromDER(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) ERR_clear_error();
  return key;
}

bool isP256(EVP_PKEY* key) {
  char group[80] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  int nid = OBJ_sn2nid(group);
  if (nid == NID_undef) nid = EC_curve_nist2nid(group);
  return nid == NID_X9_62_prime256v1;
}

// The EC P-256 key of the first PEM block: a private key, or for
// verification a public key (a private key block gives its public half).
Result<PkeyPtr> loadKey(std::string_view pem, bool wantPrivate) {
  QS_ASSIGN_OR_RETURN(PemBlock block, firstPemBlock(pem));
  PkeyPtr key;
  if (!wantPrivate && block.type == "PUBLIC KEY") {
    key = publicKeyFromDER(block.der);
  } else {
    key = privateKeyFromDER(block.der);
  }
  const Sentinel& notEC = wantPrivate ? ErrNotECPrivateKey : ErrNotECPublicKey;
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return fail(notEC);
  if (!isP256(key.get())) return fail(ErrInvalidKey);
  return key;
}

std::string openSSLFailure(std::string_view what) {
  std::string text(what);
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  return text;
}

}  // namespace ecdsa_detail

Result<std::string> SignES256(std::string_view pem, std::string_view data) {
  using namespace ecdsa_detail;
  QS_ASSIGN_OR_RETURN(PkeyPtr key, loadKey(pem, /*wantPrivate=*/true));

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return fail(openSSLFailure("failed to start the ES256 signature"));
  }
  size_t derLen = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &derLen, in, data.size()) != 1) {
    return fail(openSSLFailure("failed to sign with ES256"));
  }
  std::string der(derLen, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &derLen, in, data.size()) != 1) {
    return fail(openSSLFailure("failed to sign with ES256"));
  }

  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
  if (!sig) return fail(openSSLFailure("failed to read the ES256 signature"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out(2 * kCoordinateSize, '\0');
  auto* raw = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bn2binpad(r, raw, kCoordinateSize) < 0 || BN_bn2binpad(s, raw + kCoordinateSize, kCoordinateSize) < 0) {
    return fail(openSSLFailure("failed to encode the ES256 signature"));
  }
  return out;
}

Result<bool> VerifyES256(std::string_view pem, std::string_view data, std::string_view signature) {
  using namespace ecdsa_detail;
  QS_ASSIGN_OR_RETURN(PkeyPtr key, loadKey(pem, /*wantPrivate=*/false));
  if (signature.size() != 2 * kCoordinateSize) return false;

  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
  BIGNUM* r = BN_bin2bn(raw, kCoordinateSize, nullptr);
  BIGNUM* s = BN_bin2bn(raw + kCoordinateSize, kCoordinateSize, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return fail(openSSLFailure("failed to read the ES256 signature"));
  }
  unsigned char* der = nullptr;
  const int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) return fail(openSSLFailure("failed to encode the ES256 signature"));
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(der, [](unsigned char* b) { OPENSSL_free(b); });

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return fail(openSSLFailure("failed to start the ES256 verification"));
  }
  const int rc = EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(derLen),
                                  reinterpret_cast<const unsigned char*>(data.data()), data.size());
  ERR_clear_error();
  return rc == 1;
}

}  // namespace qs::security
