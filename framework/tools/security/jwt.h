#pragma once

// HS256 JSON Web Tokens (the record auth tokens), and ES256 tokens signed
// with an EC P-256 key (client secrets for OAuth2 providers that want them).
//
// HS256 tokens carry the header {"alg":"HS256","typ":"JWT"} and a JSON
// object of claims; "exp" is a whole number of seconds since the Unix
// epoch. Each parser accepts its one method only: a token announcing
// another (HS512, "none", RS256, ...) is refused whatever key is given, so
// a client cannot choose how its token is checked.
//
// Time claims are checked with no leeway: "exp", when present, must lie in
// the future and "nbf", when present, not in the future. Claims read from a
// token hold JSON numbers as doubles.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::security {

// Error identities; the texts add what was wrong ("token is malformed: could
// not base64 decode header").
inline constexpr Sentinel ErrTokenMalformed{"token is malformed"};
inline constexpr Sentinel ErrTokenUnverifiable{"token is unverifiable"};
inline constexpr Sentinel ErrTokenSignatureInvalid{"token signature is invalid"};
inline constexpr Sentinel ErrTokenInvalidClaims{"token has invalid claims"};
inline constexpr Sentinel ErrTokenExpired{"token is expired"};
inline constexpr Sentinel ErrTokenNotValidYet{"token is not valid yet"};
inline constexpr Sentinel ErrTokenUsedBeforeIssued{"token used before issued"};

// A signed token whose claims are `claims` over "exp" = now + validity (in
// whole Unix seconds); a given "exp" replaces the computed one. The key
// text's bytes are the HMAC key; an empty key is refused (anyone could sign
// with it).
[[nodiscard]] Result<std::string> NewJWT(const Any::Map& claims, std::string_view key,
                                         std::chrono::seconds validity);

// The claims of a token signed with HS256 under `key`, after the signature
// (compared in constant time) and the "exp" and "nbf" claims passed; "iat"
// is not checked. A token whose claims are JSON but no object fails with
// "unable to parse token".
[[nodiscard]] Result<Any::Map> ParseJWT(std::string_view token, std::string_view key);

struct UnverifiedClaims {
  // The claims as far as they were read (empty when they could not be).
  Any::Map claims;
  // Why the token was not readable or its time claims ("exp", "nbf" and
  // "iat") did not pass; absent when all passed.
  std::optional<Error> error;
};

// A token signed with ES256 under the PEM private key (see ecdsa.h for the
// accepted forms and key errors). The header is {"alg":"ES256","kid":
// keyId,"typ":"JWT"} ("kid" left out when empty); `claimsJSON` must be a
// JSON object and is encoded as given, so the caller fixes its member
// order.
[[nodiscard]] Result<std::string> NewES256JWT(std::string_view claimsJSON, std::string_view keyId,
                                              std::string_view privateKeyPEM);

// The claims of an ES256 token after its signature verified under the PEM
// public key and its "exp" and "nbf" claims passed (as ParseJWT); a token
// announcing any other method is refused.
[[nodiscard]] Result<Any::Map> ParseES256JWT(std::string_view token, std::string_view publicKeyPEM);

// The claims of a token WITHOUT checking its signature.
//
// SAFETY: anyone can write these claims. Use them only to find the key that
// verifies the token (which collection, which record), then call ParseJWT
// with that key and trust only what ParseJWT returns. Nothing read here may
// authorise anything.
[[nodiscard]] UnverifiedClaims ParseUnverifiedJWT(std::string_view token);

}  // namespace qs::security
