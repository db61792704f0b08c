#include "framework/apis/autocert/keys.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

namespace qs::apis::autocert {
namespace {

// Keys whose JWK and thumbprint were computed outside this code: the
// public point taken from `openssl ec -pubout` and hashed by another
// program. The second key's x coordinate starts with a zero byte, which a
// coordinate written without its leading zeros would lose.
struct KnownKey {
  const char* name;
  const char* pem;
  const char* jwk;
  const char* thumbprint;
};

const KnownKey kKnownKeys[] = {
    {"plain",
     "-----BEGIN EC PRIVATE KEY-----\n"
     "MHcCAQEEIPwGdxwvhjuIAwBdi5jjWfY8Tov8A0I1J8ZTKNZMQRZ6oAoGCCqGSM49\n"
     "AwEHoUQDQgAE/FiO15TtVM01Ak/rge9cXLu2LZqh7qa25+firBtXhRBQr9bJDMw+\n"
     "+ZH90zV5vZSvS5u7C3EYU1NZsKKA92e9ZA==\n"
     "-----END EC PRIVATE KEY-----\n",
     R"({"crv":"P-256","kty":"EC","x":"_FiO15TtVM01Ak_rge9cXLu2LZqh7qa25-firBtXhRA","y":"UK_WyQzMPvmR_dM1eb2Ur0ubuwtxGFNTWbCigPdnvWQ"})",
     "i9SYP2zhTT9L15dDj3uaNxlI3VL1AoduASIA8eX3w3o"},
    {"leading zero in x",
     "-----BEGIN EC PRIVATE KEY-----\n"
     "MHcCAQEEIFg7R2R7dhPXt1sUh1UJ0Femzt+kFxw6WKN49A1qd9SloAoGCCqGSM49\n"
     "AwEHoUQDQgAEAC+D46XHctS1STOVzplPNMsqQnJE0cIiQZ/xssr5ndIOWc0+pokB\n"
     "Bo1yWW9vdN12tdC4Jy7PqkwtYqebq9NBRQ==\n"
     "-----END EC PRIVATE KEY-----\n",
     R"({"crv":"P-256","kty":"EC","x":"AC-D46XHctS1STOVzplPNMsqQnJE0cIiQZ_xssr5ndI","y":"DlnNPqaJAQaNcllvb3TddrXQuCcuz6pMLWKnm6vTQUU"})",
     "uRQxdDeU_ItfpBCvoUy_e0bpj2EbSUYZlEqMaFRSkNo"},
};

TEST(ECKeyTest, JWKAndThumbprintOfKnownKeys) {
  for (const KnownKey& known : kKnownKeys) {
    SCOPED_TRACE(known.name);
    auto key = ECKey::FromPEM(known.pem);
    ASSERT_TRUE(key) << key.error().message();
    auto jwk = key->JWK();
    ASSERT_TRUE(jwk);
    EXPECT_EQ(*jwk, known.jwk);
    auto thumbprint = key->Thumbprint();
    ASSERT_TRUE(thumbprint);
    EXPECT_EQ(*thumbprint, known.thumbprint);
  }
}

TEST(ECKeyTest, PEMRoundTripKeepsTheKey) {
  auto key = ECKey::Generate();
  ASSERT_TRUE(key);
  auto pem = key->PEM();
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  auto again = ECKey::FromPEM(*pem);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->JWK().value(), key->JWK().value());
}

std::string pemOf(EVP_PKEY* pkey) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(PEM_write_bio_PrivateKey(bio.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

TEST(ECKeyTest, FromPEMRefusesWhatIsNotAP256Key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"),
                                                           EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ed25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                              EVP_PKEY_free);
  ASSERT_TRUE(p384 && ed25519);
  const struct {
    const char* name;
    std::string pem;
    const char* error;
  } cases[] = {
      {"empty", "", "reading a private key"},
      {"garbage", "-----BEGIN EC PRIVATE KEY-----\nnot base64\n-----END EC PRIVATE KEY-----\n",
       "reading a private key"},
      {"P-384", pemOf(p384.get()), "not an ECDSA P-256 key"},
      {"Ed25519", pemOf(ed25519.get()), "not an ECDSA P-256 key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = ECKey::FromPEM(c.pem);
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().message().find(c.error), std::string::npos) << key.error().message();
  }
}

// Verifies a raw r||s signature with OpenSSL's own verifier, after turning
// it into the DER form OpenSSL expects.
bool verifyES256(const ECKey& key, std::string_view data, std::string_view signature) {
  if (signature.size() != 64) return false;
  const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx, der, static_cast<size_t>(derLen),
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

TEST(ECKeyTest, ES256SignaturesVerify) {
  auto key = ECKey::FromPEM(kKnownKeys[0].pem);
  ASSERT_TRUE(key);
  // Enough signatures that some r or s has leading zero bytes, which must
  // stay in the fixed-width form.
  for (int i = 0; i < 300; ++i) {
    const std::string data = "eyJhbGciOiJFUzI1NiJ9." + std::to_string(i);
    auto signature = key->SignES256(data);
    ASSERT_TRUE(signature);
    ASSERT_EQ(signature->size(), 64U);
    ASSERT_TRUE(verifyES256(*key, data, *signature)) << i;
    ASSERT_FALSE(verifyES256(*key, data + "x", *signature)) << i;
  }
}

}  // namespace
}  // namespace qs::apis::autocert
