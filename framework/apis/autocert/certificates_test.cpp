/*
 * Exercises the certificate functions by reading their output back with plain OpenSSL calls, so
 * results are compared with an independent decoding and not with the helpers that produced them.
 * Small readers extract DNS names, common names and digests, and `selfSigned` supplies key and
 * certificate pairs for the verification and cache tests. Those tests then recombine or alter the
 * pairs to provoke particular errors. Keys are generated anew in each test, so the expectations
 * rest on relations between values and not on fixed certificates.
 */
#include "framework/apis/autocert/certificates.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace qs::apis::autocert {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
  void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
  void operator()(BIO* b) const { BIO_free(b); }
};

// Reads the first certificate in the text and returns null when it cannot be parsed, so callers
// assert on the result before using it.
std::unique_ptr<X509, X509Free> readCertificate(std::string_view pem) {
  std::unique_ptr<BIO, X509Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// A null list gives an empty vector, so a missing subjectAltName shows up as a failed comparison
// and not as a crash. Entries of other kinds, such as IP addresses, are skipped.
std::vector<std::string> dnsNamesOf(const GENERAL_NAMES* names) {
  std::vector<std::string> out;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    // ASN.1 strings carry their own length, which is used here in place of relying on a
    // terminating NUL.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                     static_cast<size_t>(ASN1_STRING_length(n->d.dNSName)));
  }
  return out;
}

// OpenSSL returns -1 when the subject has no common name; that becomes an empty string, which is
// what the long-name case of the CSR test expects.
std::string commonNameOf(X509_NAME* name) {
  char buf[256] = {};
  const int len = X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
  return len < 0 ? std::string() : std::string(buf, static_cast<size_t>(len));
}

// Computes SHA-256 directly through OpenSSL, so the expected digest does not depend on the helper
// that the tested code calls.
std::string digestOf(std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

TEST(ChallengeCertificateTest, CarriesTheDigestInACriticalExtensionAndTheName) {
  const std::string keyAuthorization =
      "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA.9jg46WB3rR_AHD-EBXdN7cBkH1WOu0tA3M9fm21mqTI";
  auto certified = CreateChallengeCertificate("www.example.test", keyAuthorization);
  ASSERT_TRUE(certified) << certified.error().message();
  auto cert = readCertificate((*certified)->CertificateChainPEM);
  ASSERT_TRUE(cert);

  // The OID is spelled out instead of taken from kACMEIdentifierOID, so an accidental change of
  // that constant makes the lookup below fail.
  const std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1),
                                                                      ASN1_OBJECT_free);
  // The search begins after the given index, so -1 covers the extensions from the first one on.
  const int at = X509_get_ext_by_OBJ(cert.get(), oid.get(), -1);
  ASSERT_GE(at, 0) << "no acmeIdentifier extension";
  X509_EXTENSION* ext = X509_get_ext(cert.get(), at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  const std::string der(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                        static_cast<size_t>(ASN1_STRING_length(value)));
  // DER OCTET STRING: tag 0x04, length 32, the digest.
  EXPECT_EQ(der, std::string("\x04\x20", 2) + digestOf(keyAuthorization));

  // Decoding returns a new object that the caller owns, unlike `ext` above, which still belongs to
  // the certificate.
  std::unique_ptr<GENERAL_NAMES, X509Free> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  EXPECT_EQ(dnsNamesOf(names.get()), std::vector<std::string>{"www.example.test"});

  // Self-signed, and for the key handed out with it.
  std::unique_ptr<BIO, X509Free> keyBIO(
      BIO_new_mem_buf((*certified)->PrivateKeyPEM.data(), static_cast<int>((*certified)->PrivateKeyPEM.size())));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  ASSERT_TRUE(key);
  // The two checks differ: the first compares the certificate's public key with the private key,
  // the second verifies the signature. A certificate that holds the right key but was signed by
  // another would pass only the first.
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
}

TEST(CSRTest, NamesTheHostAndIsSignedByTheKey) {
  // The suffix adds 13 characters to the 60, giving 73, so the common name must be left out while
  // subjectAltName still carries the full name.
  const std::string longName = std::string(60, 'a') + ".example.test";  // past the 64 characters of a CN
  const struct {
    std::string name;
    std::string commonName;
  } cases[] = {{"www.example.test", "www.example.test"}, {longName, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = ECKey::Generate();
    ASSERT_TRUE(key);
    auto der = CreateCSR(*key, c.name);
    ASSERT_TRUE(der) << der.error().message();
    // The decoder advances the pointer it is given, so it gets a separate one.
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    std::unique_ptr<X509_REQ, X509Free> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())));
    ASSERT_TRUE(req);
    EXPECT_EQ(X509_REQ_verify(req.get(), key->get()), 1);
    EXPECT_EQ(commonNameOf(X509_REQ_get_subject_name(req.get())), c.commonName);
    // The call returns a freshly allocated stack, which is released with its elements after the
    // loop. If the request has no extensions the count is not positive, the loop is skipped and
    // the empty `sans` fails the comparison.
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
    std::vector<std::string> sans;
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
      X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
      if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
      std::unique_ptr<GENERAL_NAMES, X509Free> names(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext)));
      sans = dnsNamesOf(names.get());
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    EXPECT_EQ(sans, std::vector<std::string>{c.name});
  }
}

// The validity starts an hour ago, so only its end varies between tests. The returned key PEM
// belongs to the same `key` that signed the certificate; tests wanting a mismatch swap one half
// afterwards.
server::CertifiedKey selfSigned(const ECKey& key, const std::string& name,
                                std::chrono::system_clock::time_point notAfter) {
  SelfSignedOptions options;
  options.Name = name;
  options.NotBefore = std::chrono::system_clock::now() - std::chrono::hours(1);
  options.NotAfter = notAfter;
  return server::CertifiedKey{.CertificateChainPEM = CreateSelfSigned(key, options).value(),
                              .PrivateKeyPEM = key.PEM().value()};
}

TEST(VerifyCertifiedKeyTest, AcceptsOnlyAChainForItsKeyAndName) {
  const ECKey key = ECKey::Generate().value();
  const ECKey other = ECKey::Generate().value();
  // Certificate times hold whole seconds. Without rounding down, an end such as 12:00:00.7 would
  // come back as 12:00:00 and the equality check below would fail.
  const auto notAfter =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + std::chrono::hours(24 * 60));
  const server::CertifiedKey good = selfSigned(key, "a.example.test", notAfter);
  // Stands in for a further chain certificate. It has its own key and did not sign `good`; the
  // verification only needs it to parse.
  const server::CertifiedKey intermediate = selfSigned(other, "ca.example.test", notAfter);

  auto validity = VerifyCertifiedKey(good, "a.example.test");
  ASSERT_TRUE(validity) << validity.error().message();
  EXPECT_EQ(validity->NotAfter, notAfter);
  EXPECT_LT(validity->NotBefore, notAfter);
  // The chain's further certificates do not change which one is checked.
  EXPECT_TRUE(VerifyCertifiedKey({good.CertificateChainPEM + intermediate.CertificateChainPEM, good.PrivateKeyPEM},
                                 "a.example.test"));

  // Each row spoils one aspect of a good pair and names a fragment of the expected message, so a
  // rejection for the wrong reason also fails. In "leaf second" the certificates are the same as
  // in the accepted chain, but the first one now belongs to `other`, so it does not fit the
  // private key.
  const struct {
    const char* name;
    server::CertifiedKey key;
    std::string host;
    const char* error;
  } cases[] = {
      {"another host", good, "b.example.test", "does not name b.example.test"},
      {"another key", {good.CertificateChainPEM, other.PEM().value()}, "a.example.test", "not for its private key"},
      {"leaf second",
       {intermediate.CertificateChainPEM + good.CertificateChainPEM, good.PrivateKeyPEM},
       "a.example.test",
       "not for its private key"},
      {"no certificate", {"", good.PrivateKeyPEM}, "a.example.test", "no certificate"},
      {"broken certificate",
       {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", good.PrivateKeyPEM},
       "a.example.test",
       "reading the certificate chain"},
      {"broken key", {good.CertificateChainPEM, "junk"}, "a.example.test", "private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = VerifyCertifiedKey(c.key, c.host);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find(c.error), std::string::npos) << result.error().message();
  }
}

// A certificate valid until 9999-12-31 (the "no end" date some issuers
// write) ends at the clock's last instant instead of an overflowed time.
TEST(VerifyCertifiedKeyTest, ValidityBeyondTheClockIsClamped) {
  // SelfSignedOptions takes clock time points, which cannot express the year 9999 on a 64-bit
  // nanosecond clock. The certificate is therefore made with an ordinary end, and its date is then
  // replaced through OpenSSL.
  const ECKey key = ECKey::Generate().value();
  server::CertifiedKey cert = selfSigned(key, "a.example.test", std::chrono::system_clock::now() + std::chrono::hours(1));
  auto x509 = readCertificate(cert.CertificateChainPEM);
  ASSERT_TRUE(x509);
  ASSERT_EQ(ASN1_TIME_set_string_X509(X509_getm_notAfter(x509.get()), "99991231235959Z"), 1);
  const std::string keyPEM = key.PEM().value();
  std::unique_ptr<BIO, X509Free> keyBio(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  ASSERT_TRUE(pkey);
  // The signature covers the validity dates, so the edited certificate is signed again before it
  // is written out.
  ASSERT_GT(X509_sign(x509.get(), pkey.get(), EVP_sha256()), 0);
  std::unique_ptr<BIO, X509Free> out(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_X509(out.get(), x509.get()), 1);
  // `data` points into memory owned by the BIO; assign copies it into the entry under test.
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  cert.CertificateChainPEM.assign(data, static_cast<size_t>(size));

  auto validity = VerifyCertifiedKey(cert, "a.example.test");
  ASSERT_TRUE(validity) << validity.error().message();
  // A 64-bit nanosecond count runs out in April 2262, so a clamped end lies just past this bound.
  // Unclamped, 9999-12-31 would wrap round to a date in 1816 and fail both comparisons.
  EXPECT_GT(validity->NotAfter, std::chrono::sys_days{std::chrono::year{2262} / 1 / 1});
  EXPECT_LT(validity->NotBefore, validity->NotAfter);
}

TEST(CacheEntryTest, SplitsAtTheFirstCertificate) {
  const ECKey key = ECKey::Generate().value();
  const server::CertifiedKey certified =
      selfSigned(key, "a.example.test", std::chrono::system_clock::now() + std::chrono::hours(24));
  auto decoded = DecodeCacheEntry(EncodeCacheEntry(certified));
  ASSERT_TRUE(decoded) << decoded.error().message();
  // Exact equality also shows that the encoder added no second line break: the key PEM already
  // ends in one, and the split keeps it with the key.
  EXPECT_EQ(decoded->PrivateKeyPEM, certified.PrivateKeyPEM);
  EXPECT_EQ(decoded->CertificateChainPEM, certified.CertificateChainPEM);

  // The first and third inputs contain no certificate marker. The second has its marker at offset
  // 0, so the key half is empty and is refused for that reason.
  EXPECT_FALSE(DecodeCacheEntry(certified.PrivateKeyPEM));
  EXPECT_FALSE(DecodeCacheEntry(certified.CertificateChainPEM));
  EXPECT_FALSE(DecodeCacheEntry(""));
}

}  // namespace
}  // namespace qs::apis::autocert
