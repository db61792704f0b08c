/*
 * Creates, checks and stores certificates with OpenSSL: signing requests, self-signed
 * certificates, the challenge certificate built on top of those, and the text form kept in the
 * cache. The anonymous-namespace helpers supply the shared pieces (owning pointers,
 * subjectAltName, serial number, chain parsing), and the exported functions assemble them and turn
 * an OpenSSL failure into an error result. Whatever is signed gets its names, key and extensions
 * first, because the signature covers them. A cache entry is only split on decoding; whether its
 * key, chain and name belong together is settled by VerifyCertifiedKey, which a caller runs
 * separately.
 */
#include "framework/apis/autocert/certificates.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <vector>

#include "framework/tools/types/clock_range.h"

namespace qs::apis::autocert {

namespace {

// Both the chain parser and the cache entry splitter search for this marker, so they agree on
// where a certificate starts.
constexpr std::string_view kCertificateBegin = "-----BEGIN CERTIFICATE-----";
// X.509's upper bound for a common name.
constexpr size_t kMaxCommonNameLength = 64;

// One deleter with an overload per OpenSSL type, so Owned<T> picks the matching free function at
// compile time. The overload for the extension stack frees the elements along with the stack, so
// an extension pushed onto an owned stack must not be freed separately.
struct CertOpenSSLFree {
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(BIGNUM* n) const { BN_free(n); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
  void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
  void operator()(ASN1_OCTET_STRING* s) const { ASN1_OCTET_STRING_free(s); }
  void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
  void operator()(STACK_OF(X509_EXTENSION) * s) const { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
template <class T>
using Owned = std::unique_ptr<T, CertOpenSSLFree>;

// The BIO reads straight from the caller's bytes without copying them, so `data` must outlive it.
// The length is passed explicitly, so the view needs no terminating NUL.
Owned<BIO> memoryBIO(std::string_view data) {
  return Owned<BIO>(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// The memory behind `data` still belongs to the BIO, so the text is copied out before the caller
// releases it.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// subjectAltName holding the one DNS name.
Owned<GENERAL_NAMES> dnsNames(std::string_view name) {
  Owned<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  GENERAL_NAME* entry = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  // Until the text is attached to the entry the two are separate allocations, so both are freed
  // here. The free functions accept null, which covers the case where just one allocation failed.
  if (!names || entry == nullptr || text == nullptr ||
      ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
    GENERAL_NAME_free(entry);
    ASN1_IA5STRING_free(text);
    return nullptr;
  }
  // The entry takes ownership of the text here. From now on freeing the entry frees the text too,
  // and freeing both would be a double free.
  GENERAL_NAME_set0_value(entry, GEN_DNS, text);
  // The stack owns the entry only once the push succeeds; after a failed push it must still be
  // freed by hand.
  if (sk_GENERAL_NAME_push(names.get(), entry) <= 0) {
    GENERAL_NAME_free(entry);
    return nullptr;
  }
  return names;
}

// A name too long for the field counts as success: 64 bytes are written, 65 leave the subject
// without a common name. The callers also put the name in subjectAltName, so it is not lost.
bool addCommonName(X509_NAME* subject, std::string_view name) {
  if (name.size() > kMaxCommonNameLength) return true;
  return X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.data()),
                                    static_cast<int>(name.size()), -1, 0) == 1;
}

// The critical acmeIdentifier extension: its value is the DER encoding of
// an OCTET STRING holding the digest.
Owned<X509_EXTENSION> acmeIdentifierExtension(std::string_view digest) {
  // Two OCTET STRINGs are nested. A 32-byte digest is encoded as 04 20 plus the digest, 34 bytes
  // in all, and those 34 bytes become the content of the extension's value.
  Owned<ASN1_OCTET_STRING> inner(ASN1_OCTET_STRING_new());
  if (!inner || ASN1_OCTET_STRING_set(inner.get(), reinterpret_cast<const unsigned char*>(digest.data()),
                                      static_cast<int>(digest.size())) != 1) {
    return nullptr;
  }
  // A null output pointer makes the encoder allocate the buffer, which then has to be released
  // with OPENSSL_free.
  unsigned char* der = nullptr;
  const int derLen = i2d_ASN1_OCTET_STRING(inner.get(), &der);
  if (derLen <= 0) return nullptr;
  Owned<ASN1_OCTET_STRING> value(ASN1_OCTET_STRING_new());
  // The outcome is kept in a flag so that `der` is freed before any return.
  const bool set = value && ASN1_OCTET_STRING_set(value.get(), der, derLen) == 1;
  OPENSSL_free(der);
  const Owned<ASN1_OBJECT> oid(OBJ_txt2obj(std::string(kACMEIdentifierOID).c_str(), 1));
  if (!set || !oid) return nullptr;
  // The argument 1 marks the extension critical. The new extension copies the OID and the value,
  // so the local owners can release theirs.
  return Owned<X509_EXTENSION>(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()));
}

bool setRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // DER integers are signed: a leading byte of 0xff would read as negative, and masking makes it
  // 0x7f. That leaves up to 127 random bits.
  bytes[0] &= 0x7f;  // a positive number
  const Owned<BIGNUM> serial(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

// On failure the result is the clock's epoch, which is also a legal date, so callers must look at
// `ok` and not at the returned time.
std::chrono::system_clock::time_point asnTime(const ASN1_TIME* t, bool& ok) {
  std::tm tm{};
  ok = t != nullptr && ASN1_TIME_to_tm(t, &tm) == 1;
  if (!ok) return {};
  // A certificate may be valid until 9999-12-31, beyond the clock's last
  // instant: such a date is clamped to it.
  return types::clampedClockTime(std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm))));
}

// Each BEGIN marker must start a readable certificate, so a damaged block fails the whole chain
// and does not merely end it early. Text between blocks is skipped by the search.
Result<std::vector<Owned<X509>>> parseChain(std::string_view pem) {
  std::vector<Owned<X509>> chain;
  size_t at = 0;
  while ((at = pem.find(kCertificateBegin, at)) != std::string_view::npos) {
    const Owned<BIO> bio = memoryBIO(pem.substr(at));
    Owned<X509> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) return fail(openSSLFailure("reading the certificate chain"));
    chain.push_back(std::move(cert));
    // Stepping past the marker keeps the next search from finding the same block again.
    at += kCertificateBegin.size();
  }
  // Success therefore means at least one certificate, which lets VerifyCertifiedKey take the front
  // element without a check.
  if (chain.empty()) return fail("reading the certificate chain: no certificate");
  return chain;
}

}  // namespace

Result<std::string> CreateCSR(const ECKey& key, std::string_view name) {
  const Owned<X509_REQ> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      !addCommonName(X509_REQ_get_subject_name(req.get()), name) || X509_REQ_set_pubkey(req.get(), key.get()) != 1) {
    return fail(openSSLFailure("creating the certificate request"));
  }
  const Owned<GENERAL_NAMES> names = dnsNames(name);
  const Owned<STACK_OF(X509_EXTENSION)> extensions(sk_X509_EXTENSION_new_null());
  // The extension is a raw pointer until the stack accepts it, hence the explicit free on the
  // failure path, which also tolerates null.
  X509_EXTENSION* san = names ? X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()) : nullptr;
  if (san == nullptr || !extensions || sk_X509_EXTENSION_push(extensions.get(), san) <= 0) {
    X509_EXTENSION_free(san);
    return fail(openSSLFailure("creating the certificate request"));
  }
  // The extensions go in before signing, since the signature covers them.
  if (X509_REQ_add_extensions(req.get(), extensions.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return fail(openSSLFailure("signing the certificate request"));
  }
  // The first call only measures the encoding and the second fills a buffer of that size. The
  // encoder advances the pointer it is given, so it works on `out` and not on the string's own
  // pointer.
  const int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) return fail(openSSLFailure("encoding the certificate request"));
  std::string der(static_cast<size_t>(len), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509_REQ(req.get(), &out) != len) return fail(openSSLFailure("encoding the certificate request"));
  return der;
}

Result<std::string> CreateSelfSigned(const ECKey& key, const SelfSignedOptions& options) {
  const Owned<X509> cert(X509_new());
  // The order matters in this chain of calls: the issuer is copied from the subject, so the common
  // name has to be added before that. With a name over 64 bytes both stay empty.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !setRandomSerial(cert.get()) ||
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), std::chrono::system_clock::to_time_t(options.NotBefore)) ==
          nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), std::chrono::system_clock::to_time_t(options.NotAfter)) ==
          nullptr ||
      !addCommonName(X509_get_subject_name(cert.get()), options.Name) ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return fail(openSSLFailure("creating a certificate"));
  }
  const Owned<GENERAL_NAMES> names = dnsNames(options.Name);
  if (!names || X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return fail(openSSLFailure("creating a certificate"));
  }
  if (options.ACMEIdentifier) {
    // The certificate stores its own copy of the extension, so `ext` is still freed here.
    const Owned<X509_EXTENSION> ext = acmeIdentifierExtension(*options.ACMEIdentifier);
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return fail(openSSLFailure("creating a certificate"));
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail(openSSLFailure("signing a certificate"));
  const Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return fail(openSSLFailure("writing a certificate"));
  return bioText(bio.get());
}

Result<server::CertifiedKeyPtr> CreateChallengeCertificate(std::string_view name, std::string_view keyAuthorization) {
  QS_ASSIGN_OR_RETURN(const ECKey key, ECKey::Generate());
  const auto now = std::chrono::system_clock::now();
  SelfSignedOptions options;
  // Starting an hour in the past keeps the certificate valid for a peer whose clock runs up to an
  // hour behind; the whole span is 25 hours.
  options.Name = std::string(name);
  options.NotBefore = now - std::chrono::hours(1);
  options.NotAfter = now + std::chrono::hours(24);
  options.ACMEIdentifier = sha256(keyAuthorization);
  QS_ASSIGN_OR_RETURN(std::string certificate, CreateSelfSigned(key, options));
  QS_ASSIGN_OR_RETURN(std::string privateKey, key.PEM());
  return std::make_shared<const server::CertifiedKey>(
      server::CertifiedKey{.CertificateChainPEM = std::move(certificate), .PrivateKeyPEM = std::move(privateKey)});
}

Result<Validity> VerifyCertifiedKey(const server::CertifiedKey& key, std::string_view name) {
  QS_ASSIGN_OR_RETURN(const std::vector<Owned<X509>> chain, parseChain(key.CertificateChainPEM));
  const Owned<BIO> bio = memoryBIO(key.PrivateKeyPEM);
  const Owned<EVP_PKEY> pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!pkey) return fail(openSSLFailure("reading the certificate's private key"));
  // Only the first certificate is matched against the key and the name; the later ones just have
  // to parse. The validity is reported to the caller, not compared with the present time.
  X509* leaf = chain.front().get();
  if (X509_check_private_key(leaf, pkey.get()) != 1) {
    // A mismatch can leave entries in the thread's OpenSSL error queue, where they could be
    // mistaken for the cause of a later failure.
    ERR_clear_error();
    return fail("the certificate is not for its private key");
  }
  if (X509_check_host(leaf, name.data(), name.size(), 0, nullptr) != 1) {
    ERR_clear_error();
    return fail(fmt::format("the certificate does not name {}", name));
  }
  bool okBefore = false;
  bool okAfter = false;
  const Validity validity{.NotBefore = asnTime(X509_get0_notBefore(leaf), okBefore),
                          .NotAfter = asnTime(X509_get0_notAfter(leaf), okAfter)};
  if (!okBefore || !okAfter) return fail(openSSLFailure("reading the certificate's validity"));
  return validity;
}

std::string EncodeCacheEntry(const server::CertifiedKey& key) {
  std::string out = key.PrivateKeyPEM;
  // Without the line break, the key's END line and the certificate's BEGIN line would run together
  // and neither would be a proper PEM line.
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += key.CertificateChainPEM;
  return out;
}

Result<server::CertifiedKey> DecodeCacheEntry(std::string_view data) {
  const size_t at = data.find(kCertificateBegin);
  if (at == std::string_view::npos) return fail("no certificate in the cache entry");
  server::CertifiedKey key{.CertificateChainPEM = std::string(data.substr(at)),
                           .PrivateKeyPEM = std::string(data.substr(0, at))};
  // Matching just the tail of the marker accepts both "BEGIN PRIVATE KEY" and "BEGIN EC PRIVATE
  // KEY". An entry that starts with its certificate splits at 0, leaves an empty key half and
  // fails here.
  if (key.PrivateKeyPEM.find("PRIVATE KEY-----") == std::string::npos) {
    return fail("no private key before the certificate in the cache entry");
  }
  return key;
}

}  // namespace qs::apis::autocert
