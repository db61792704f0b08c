/*
 * Turns JWK texts into OpenSSL public keys and checks signatures with them. PublicKey picks a
 * builder by "kty"; the builder decodes the members, checks their sizes and hands them to OpenSSL,
 * and KeyAccess wraps the result. verify looks the method up in one table and refuses one that
 * does not fit the key before any cryptography runs. The curve table serves both sides: building
 * EC keys and splitting EC signatures. OpenSSL keeps its errors in a queue per thread, which is
 * emptied when an error text is made and after each signature check.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

#include "framework/tools/auth/internal/jwk/jwk.h"
#include "framework/tools/security/base64.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::auth::jwk {

// Builds keys from their OpenSSL form (a friend of Key).
struct KeyAccess {
  // Takes ownership of `pkey`. Copies of the Key share this one object, and the last of them frees
  // it.
  static Key make(Key::Type type, std::string curve, EVP_PKEY* pkey) {
    return Key(type, std::move(curve), std::shared_ptr<evp_pkey_st>(pkey, EVP_PKEY_free));
  }
};

namespace key_detail {

// This and the next deleters let unique_ptr release OpenSSL objects on each early return.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// The library's last error text, its queue cleared.
std::string openSSLError(std::string_view what) {
  // Takes the oldest queued entry; the clear drops the rest so they cannot turn up in a later,
  // unrelated error. Code 0 means the queue was empty, and the text is then `what` alone.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return text;
}

Result<std::string> decodeMember(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return security::base64Decode(text, security::Base64::RawURL);
}

// The caller owns the returned key and passes it on to KeyAccess::make; `bld` stays the caller's.
Result<EVP_PKEY*> fromParams(const char* type, OSSL_PARAM_BLD* bld) {
  // The builder holds its big numbers and texts by reference until this call, so whatever was
  // pushed must still be alive here.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  // The null tests come first, so the OpenSSL calls after them run only with a valid context and
  // parameters.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return fail(openSSLError(std::string("invalid ") + type + " public key"));
  }
  return pkey;
}

Result<Key> rsaKey(const JWK& k) {
  QS_ASSIGN_OR_RETURN(std::string e, decodeMember(k.E));
  QS_ASSIGN_OR_RETURN(std::string n, decodeMember(k.N));
  // Zero bytes would be read as the number 0, so empty members are stopped before the conversion.
  if (n.empty() || e.empty()) return fail("invalid RSA public key: empty modulus or exponent");
  // The limit counts bytes, leading zeros included. The common exponent 65537 is "AQAB", three
  // bytes.
  if (e.size() > 8) return fail("invalid RSA public key: the exponent is longer than 64 bits");
  // Both members are unsigned numbers with the highest byte first, the form BN_bin2bn reads.
  std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()),
                                               static_cast<int>(n.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> be(BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()),
                                               static_cast<int>(e.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bn || !be || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get())) {
    return fail(openSSLError("invalid RSA public key"));
  }
  QS_ASSIGN_OR_RETURN(EVP_PKEY * pkey, fromParams("RSA", bld.get()));
  return KeyAccess::make(Key::Type::RSA, "", pkey);
}

// The OpenSSL group and coordinate size of a curve name.
struct Curve {
  // `jose` is the name used in "crv", `group` is OpenSSL's name for the same curve, and `size` is
  // the bytes of one coordinate.
  std::string_view jose;
  const char* group;
  size_t size;
};
// A coordinate is rounded up to whole bytes: 521 bits are 65 bytes and one bit, hence 66.
constexpr Curve kCurves[] = {{"P-256", "prime256v1", 32}, {"P-384", "secp384r1", 48}, {"P-521", "secp521r1", 66}};

Result<Key> ecKey(const JWK& k) {
  const Curve* curve = nullptr;
  for (const Curve& c : kCurves) {
    if (c.jose == k.Crv) curve = &c;
  }
  if (!curve) return fail("unsupported EC curve (must be P-256, P-384 or P-521): " + textfmt::quote(k.Crv));
  QS_ASSIGN_OR_RETURN(std::string x, decodeMember(k.X));
  QS_ASSIGN_OR_RETURN(std::string y, decodeMember(k.Y));
  // Coordinates must have full width, leading zeros included. The point below is one run of bytes
  // split in the middle, so an x of 31 bytes with a y of 33 would have the right total and mean
  // another point.
  if (x.size() != curve->size || y.size() != curve->size) {
    return fail(fmt::format("invalid {} key coordinates length: {} and {}", curve->jose, x.size(), y.size()));
  }
  // For P-256 this comes to 1 + 32 + 32 = 65 bytes.
  std::string point = "\x04";  // the uncompressed form
  point += x;
  point += y;
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  // The length 0 makes OpenSSL measure the group name itself.
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return fail(openSSLError("invalid EC public key"));
  }
  QS_ASSIGN_OR_RETURN(EVP_PKEY * pkey, fromParams("EC", bld.get()));
  return KeyAccess::make(Key::Type::EC, std::string(curve->jose), pkey);
}

Result<Key> okpKey(const JWK& k) {
  if (k.Crv != "Ed25519") return fail("unsupported OKP curve (must be Ed25519): " + textfmt::quote(k.Crv));
  QS_ASSIGN_OR_RETURN(std::string x, decodeMember(k.X));
  if (x.size() != 32) return fail(fmt::format("invalid Ed25519 key length: {}", x.size()));
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(x.data()), x.size());
  if (!pkey) return fail(openSSLError("invalid Ed25519 public key"));
  // The curve stays empty, as for RSA; only EC methods compare it.
  return KeyAccess::make(Key::Type::Ed25519, "", pkey);
}

// What a signing method needs of its key.
struct Method {
  std::string_view alg;
  Key::Type type;
  const char* digest;        // null for EdDSA
  // True selects PSS padding; false leaves OpenSSL's default for RSA, PKCS #1 v1.5.
  bool pss = false;
  std::string_view curve;    // EC methods only
};
// This table is the whole list of accepted methods: a name without a row, such as "none" or
// "HS256", is refused in verify. Each EC method is tied to one curve, and ES512 goes with P-521,
// not with a curve of 512 bits.
constexpr Method kMethods[] = {
    {"RS256", Key::Type::RSA, "SHA256", false, ""},     {"RS384", Key::Type::RSA, "SHA384", false, ""},
    {"RS512", Key::Type::RSA, "SHA512", false, ""},     {"PS256", Key::Type::RSA, "SHA256", true, ""},
    {"PS384", Key::Type::RSA, "SHA384", true, ""},      {"PS512", Key::Type::RSA, "SHA512", true, ""},
    {"ES256", Key::Type::EC, "SHA256", false, "P-256"}, {"ES384", Key::Type::EC, "SHA384", false, "P-384"},
    {"ES512", Key::Type::EC, "SHA512", false, "P-521"}, {"EdDSA", Key::Type::Ed25519, nullptr, false, ""},
};

// A raw r || s signature as DER, for the library's verifier; none when the
// size is not twice the curve's.
std::optional<std::string> ecdsaDer(std::string_view sig, std::string_view curve) {
  size_t size = 0;
  for (const Curve& c : kCurves) {
    if (c.jose == curve) size = c.size;
  }
  // The expected lengths are 64 bytes for P-256, 96 for P-384 and 132 for P-521. An unknown curve
  // leaves the size 0 and is refused too.
  if (size == 0 || sig.size() != 2 * size) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(sig.data());
  std::unique_ptr<ECDSA_SIG, SigFree> s(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytes, static_cast<int>(size), nullptr);
  BIGNUM* ss = BN_bin2bn(bytes + size, static_cast<int>(size), nullptr);
  // On success ECDSA_SIG_set0 takes over both numbers and `s` frees them; on failure they are
  // still ours, so they are freed by hand. BN_free accepts null.
  if (!s || !r || !ss || ECDSA_SIG_set0(s.get(), r, ss) != 1) {
    BN_free(r);
    BN_free(ss);
    return std::nullopt;
  }
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which therefore has to go back through
  // OPENSSL_free once copied.
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(s.get(), &der);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace key_detail

// The match is exact, so "rsa" is refused. "use" and "alg" play no part here; the method is given
// to verify.
Result<Key> JWK::PublicKey() const {
  if (Kty == "RSA") return key_detail::rsaKey(*this);
  if (Kty == "EC") return key_detail::ecKey(*this);
  if (Kty == "OKP") return key_detail::okpKey(*this);
  return fail("unsupported kty (must be RSA, EC or OKP): " + textfmt::quote(Kty));
}

Result<bool> Key::verify(std::string_view alg, std::string_view data, std::string_view signature) const {
  const key_detail::Method* method = nullptr;
  for (const key_detail::Method& m : key_detail::kMethods) {
    if (m.alg == alg) method = &m;
  }
  if (!method) return fail("signing method " + textfmt::quote(alg) + " is not accepted");
  // An RSA key offered for ES256 fails on the type, and a P-384 key offered for ES256 fails on the
  // curve.
  if (method->type != type_ || (!method->curve.empty() && method->curve != curve_)) {
    return fail("the key does not fit the signing method " + std::string(alg));
  }

  // Declared outside the block because `signature` is pointed at this buffer and is read again at
  // the end of the method.
  std::string der;
  if (type_ == Type::EC) {
    std::optional<std::string> converted = key_detail::ecdsaDer(signature, curve_);
    // A signature of the wrong length is reported as one that does not verify, not as an error.
    if (!converted) return false;
    der = std::move(*converted);
    signature = der;
  }

  std::unique_ptr<EVP_MD_CTX, key_detail::MdCtxFree> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  // The digest is null for Ed25519, which does its own hashing. The call also sets `pctx`, so the
  // padding can be chosen only after it.
  if (!md || EVP_DigestVerifyInit_ex(md.get(), &pctx, method->digest, nullptr, nullptr, pkey_.get(), nullptr) != 1) {
    return fail(key_detail::openSSLError("cannot start the signature check"));
  }
  // The salt must be as long as the digest, 32 bytes for PS256; a signature made with another salt
  // length does not verify.
  if (method->pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return fail(key_detail::openSSLError("cannot start the signature check"));
  }
  // Ed25519 works only through this one-shot call, not through separate update and final steps.
  // The result is 1 for a match, 0 for a mismatch and may be negative on an error; anything but 1
  // becomes false.
  const int rc = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // A failed check can leave entries in the queue, which would otherwise show up in the next error
  // text on this thread.
  ERR_clear_error();
  return rc == 1;
}

}  // namespace qs::auth::jwk
