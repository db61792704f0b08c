#pragma once

// JSON Web Keys: the public keys that sign id_tokens, their key sets and
// the signature check of a token against a key set URL. Internal to the
// auth package.
//
// Accepted signing methods: RS256, RS384, RS512, PS256, PS384, PS512 (RSA
// keys), ES256, ES384, ES512 (EC keys of the matching curve) and EdDSA
// (Ed25519 keys). "none" and the shared-secret methods are never accepted,
// whatever a key set says.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/auth/http_client.h"
#include "framework/tools/errors/error.h"

struct evp_pkey_st;

namespace qs::auth::jwk {

// A verification key; cheap to copy.
class Key {
 public:
  enum class Type { RSA, EC, Ed25519 };

  [[nodiscard]] Type type() const { return type_; }
  // The curve of an EC key ("P-256", ...), else "".
  [[nodiscard]] const std::string& curve() const { return curve_; }

  // Whether `signature` signs `data` under this key with the method
  // `alg`; a method that does not fit the key is an error.
  [[nodiscard]] Result<bool> verify(std::string_view alg, std::string_view data, std::string_view signature) const;

 private:
  friend struct KeyAccess;
  Key(Type type, std::string curve, std::shared_ptr<evp_pkey_st> pkey)
      : type_(type), curve_(std::move(curve)), pkey_(std::move(pkey)) {}
  Type type_;
  std::string curve_;
  std::shared_ptr<evp_pkey_st> pkey_;
};

struct JWK {
  std::string Kty;
  std::string Kid;
  std::string Use;
  std::string Alg;
  std::string E;  // RSA exponent
  std::string N;  // RSA modulus
  std::string Crv;
  std::string X;  // Ed25519 public key, or an EC point's x
  std::string Y;  // an EC point's y

  // The key: "RSA" from "n" and "e", "EC" from "crv" and "x", "y", "OKP"
  // (Ed25519 only) from "x". The texts are URL-safe Base64; trailing "="
  // is ignored. Fails with "unsupported kty (must be RSA, EC or OKP): %q",
  // "unsupported OKP curve (must be Ed25519): %q", "invalid Ed25519 key
  // length: %d", "unsupported EC curve (must be P-256, P-384 or P-521): %q",
  // the Base64 error, or the key library's refusal.
  [[nodiscard]] Result<Key> PublicKey() const;
};

// The keys of a key set document (an object whose "keys" lists JWK
// objects; other members ignored).
[[nodiscard]] Result<std::vector<JWK>> parseKeySet(std::string_view json);

// The first key of the set at `url` whose "kid" is `kid` and whose "alg"
// is not empty, else "missing JWK with kid %q and non-empty alg". A status
// of 400 or more fails with
// "failed to fetch JSON Web Key Set from <url> (<status>):\n<body>".
//
// Key sets are kept in memory for the time the answer's Cache-Control
// max-age allows (between 1 minute and 1 day; 10 minutes without one), so
// sign-ins do not download the set each time; a key id missing from a
// kept set makes one fresh download, so rotated keys are found at once.
[[nodiscard]] Result<JWK> Fetch(const CallContext& ctx, std::string_view url, std::string_view kid);

// Drops every kept key set.
void clearKeySetCache();

// Checks the token's signature against the key set at `url`: the header
// "kid" (else "missing kid header value", nothing downloaded), the key of
// that id, the key's "alg" as the only accepted method, the signature,
// then "exp" and "nbf" without any leeway. A method other than the key's
// and a signature that does not verify fail with an error of identity
// security::ErrTokenSignatureInvalid, a key that cannot be converted with
// security::ErrTokenUnverifiable, the time claims as checkClaims.
[[nodiscard]] Status ValidateTokenSignature(const CallContext& ctx, std::string_view token, std::string_view url);

}  // namespace qs::auth::jwk
