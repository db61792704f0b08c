#pragma once

// Internal to the package: the ECDSA P-256 keys of the account and of the
// certificates, their PEM form, the account key's public JWK and its
// thumbprint, and ES256 signatures.

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::apis::autocert {

class ECKey {
 public:
  // A fresh P-256 key.
  [[nodiscard]] static Result<ECKey> Generate();
  // A P-256 private key in PEM (traditional "EC PRIVATE KEY" or PKCS #8);
  // any other key type or curve is an error.
  [[nodiscard]] static Result<ECKey> FromPEM(std::string_view pem);

  // The private key as "EC PRIVATE KEY" PEM.
  [[nodiscard]] Result<std::string> PEM() const;
  // The public key as a JWK with exactly the members a thumbprint hashes,
  // in their fixed order and without blanks:
  // {"crv":"P-256","kty":"EC","x":"...","y":"..."}.
  [[nodiscard]] Result<std::string> JWK() const;
  // base64url(SHA-256(JWK())), the account's identity in key authorizations.
  [[nodiscard]] Result<std::string> Thumbprint() const;
  // The ES256 signature of `data`: r and s as two 32-byte big-endian
  // numbers (64 bytes), not OpenSSL's DER form.
  [[nodiscard]] Result<std::string> SignES256(std::string_view data) const;

  [[nodiscard]] EVP_PKEY* get() const { return pkey_.get(); }

 private:
  explicit ECKey(std::shared_ptr<EVP_PKEY> pkey) : pkey_(std::move(pkey)) {}
  std::shared_ptr<EVP_PKEY> pkey_;  // never null
};

// The raw 32-byte SHA-256 of `data`.
[[nodiscard]] std::string sha256(std::string_view data);

// "what: <OpenSSL's queued error texts>", clearing this thread's queue.
[[nodiscard]] Error openSSLFailure(std::string_view what);

}  // namespace qs::apis::autocert
