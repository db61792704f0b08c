#pragma once

// Keys that sign id_tokens in the tests (RS256, ES256, EdDSA), made with
// OpenSSL at run time, and their public JSON Web Keys. Test code only.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "framework/tools/json/json.h"
#include "framework/tools/security/base64.h"

namespace qs::auth::testing {

class SigningKey {
 public:
  // alg: "RS256", "ES256" or "EdDSA".
  SigningKey(std::string alg, std::string kid) : alg_(std::move(alg)), kid_(std::move(kid)) {
    EVP_PKEY* k = nullptr;
    if (alg_ == "RS256") {
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    } else if (alg_ == "ES256") {
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    } else {
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    }
    key_.reset(k, EVP_PKEY_free);
  }

  [[nodiscard]] const std::string& alg() const { return alg_; }
  [[nodiscard]] const std::string& kid() const { return kid_; }

  // The public key as a JWK object text, with "kid" and "alg" (either
  // replaced by the given texts when not null).
  [[nodiscard]] std::string jwk(const char* kid = nullptr, const char* alg = nullptr) const {
    std::string out = "{";
    if (alg_ == "RS256") {
      out += R"("kty":"RSA","n":")" + bn(OSSL_PKEY_PARAM_RSA_N) + R"(","e":")" + bn(OSSL_PKEY_PARAM_RSA_E) + "\"";
    } else if (alg_ == "ES256") {
      unsigned char point[65];
      size_t len = 0;
      EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
      const std::string p(reinterpret_cast<char*>(point), len);
      out += R"("kty":"EC","crv":"P-256","x":")" + b64(p.substr(1, 32)) + R"(","y":")" + b64(p.substr(33, 32)) + "\"";
    } else {
      unsigned char raw[32];
      size_t len = sizeof raw;
      EVP_PKEY_get_raw_public_key(key_.get(), raw, &len);
      out += R"("kty":"OKP","crv":"Ed25519","x":")" + b64(std::string(reinterpret_cast<char*>(raw), len)) + "\"";
    }
    out += R"(,"use":"sig","kid":)" + json::quoteString(kid ? kid : kid_);
    out += R"(,"alg":)" + json::quoteString(alg ? alg : alg_);
    out += "}";
    return out;
  }

  // A compact token over the header and claims texts, signed with this key.
  [[nodiscard]] std::string sign(std::string_view headerJSON, std::string_view claimsJSON) const {
    const std::string input = b64(headerJSON) + "." + b64(claimsJSON);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const char* digest = alg_ == "EdDSA" ? nullptr : "SHA256";
    EVP_DigestSignInit_ex(md.get(), nullptr, digest, nullptr, nullptr, key_.get(), nullptr);
    size_t len = 0;
    EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(len);
    if (alg_ == "ES256") sig = rawECDSA(sig);
    return input + "." + b64(sig);
  }

  // A token with the standard header {"alg":..,"kid":..,"typ":"JWT"}.
  [[nodiscard]] std::string token(std::string_view claimsJSON) const {
    return sign(R"({"alg":")" + alg_ + R"(","kid":")" + kid_ + R"(","typ":"JWT"})", claimsJSON);
  }

  static std::string b64(std::string_view bytes) { return security::base64Encode(bytes, security::Base64::RawURL); }

 private:
  std::string bn(const char* name) const {
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), name, &b);
    std::string bytes(static_cast<size_t>(BN_num_bytes(b)), '\0');
    BN_bn2bin(b, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(b);
    return b64(bytes);
  }

  // DER to r || s, each 32 bytes.
  static std::string rawECDSA(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    std::string out(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(s), reinterpret_cast<unsigned char*>(out.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
    ECDSA_SIG_free(s);
    return out;
  }

  std::string alg_;
  std::string kid_;
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace qs::auth::testing
