#pragma once

// ECDSA over the curve P-256 with SHA-256 (the JWT method ES256), with keys
// in PEM form. Signatures are the raw 64 bytes r || s (each a 32-byte
// big-endian integer), as JSON Web Signatures carry them, not DER.

#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::security {

// Key errors, by the step that refused the key.
inline constexpr Sentinel ErrKeyMustBePEMEncoded{"invalid key: Key must be a PEM encoded PKCS1 or PKCS8 key"};
inline constexpr Sentinel ErrNotECPrivateKey{"key is not a valid ECDSA private key"};
inline constexpr Sentinel ErrNotECPublicKey{"key is not a valid ECDSA public key"};
// An EC key of another curve than P-256.
inline constexpr Sentinel ErrInvalidKey{"key is invalid"};

// Signs `data` with the private key of the first PEM block of `pem` (SEC 1
// "EC PRIVATE KEY" or unencrypted PKCS #8 "PRIVATE KEY"). Fails with
// ErrKeyMustBePEMEncoded when the text holds no PEM block, with
// ErrNotECPrivateKey when the block is no private key or not an EC one,
// and with ErrInvalidKey for an EC key of another curve. Each signature is
// randomised, so signing twice gives different bytes.
[[nodiscard]] Result<std::string> SignES256(std::string_view pem, std::string_view data);

// Whether `signature` (r || s) signs `data` under the public key of the
// first PEM block of `pem` ("PUBLIC KEY"; a private key block also works,
// its public half is used). Key errors as for SignES256, with
// ErrNotECPublicKey for a block that holds no EC key; a signature of the
// wrong size simply does not verify.
[[nodiscard]] Result<bool> VerifyES256(std::string_view pem, std::string_view data, std::string_view signature);

}  // namespace qs::security
