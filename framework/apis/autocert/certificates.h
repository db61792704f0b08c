#pragma once

// Internal to the package: the X.509 pieces of obtaining a certificate —
// the request sent to finalize an order, the self-signed certificate that
// answers the TLS-ALPN-01 challenge, the checks a certificate chain passes
// before it is served, and the form a certificate takes in the cache.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "framework/apis/autocert/keys.h"
#include "framework/apis/server/server.h"
#include "framework/tools/errors/error.h"

namespace qs::apis::autocert {

// The OID of the certificate extension that carries the challenge digest.
inline constexpr std::string_view kACMEIdentifierOID = "1.3.6.1.5.5.7.1.31";

// A certificate signing request for `name` signed by `key`, DER: the name
// is the only subjectAltName and, when it fits the 64 characters X.509
// allows there, the subject's common name.
[[nodiscard]] Result<std::string> CreateCSR(const ECKey& key, std::string_view name);

struct SelfSignedOptions {
  std::string Name;  // the subjectAltName (and common name)
  std::chrono::system_clock::time_point NotBefore;
  std::chrono::system_clock::time_point NotAfter;
  // When set, the critical acmeIdentifier extension holding these bytes
  // (the SHA-256 of a key authorization) as a DER OCTET STRING.
  std::optional<std::string> ACMEIdentifier;
};

// A self-signed certificate for `key`, PEM.
[[nodiscard]] Result<std::string> CreateSelfSigned(const ECKey& key, const SelfSignedOptions& options);

// The certificate that answers the TLS-ALPN-01 challenge of `name`: a fresh
// key, valid for a day, with the digest of `keyAuthorization`.
[[nodiscard]] Result<server::CertifiedKeyPtr> CreateChallengeCertificate(std::string_view name,
                                                                         std::string_view keyAuthorization);

struct Validity {
  std::chrono::system_clock::time_point NotBefore;
  std::chrono::system_clock::time_point NotAfter;
};

// Checks a chain and its key before they are served for `name`: every block
// of the chain is a certificate, the first one is for the private key and
// names `name`. Returns that certificate's validity.
[[nodiscard]] Result<Validity> VerifyCertifiedKey(const server::CertifiedKey& key, std::string_view name);

// A cache entry: the private key PEM followed by the certificate chain PEM.
[[nodiscard]] std::string EncodeCacheEntry(const server::CertifiedKey& key);
// Splits an entry at its first certificate; an error when either half is
// missing (the halves are checked by VerifyCertifiedKey).
[[nodiscard]] Result<server::CertifiedKey> DecodeCacheEntry(std::string_view data);

}  // namespace qs::apis::autocert
