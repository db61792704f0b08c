#pragma once

// HS256 JSON Web Tokens (the record auth tokens).
//
// Tokens carry the header {"alg":"HS256","typ":"JWT"} and a JSON object of
// claims; "exp" is a whole number of seconds since the Unix epoch. Only
// HS256 is ever accepted: a token announcing another method (HS512, "none",
// RS256, ...) is refused whatever key is given, so a client cannot choose how
// its token is checked.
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

// The claims of a token WITHOUT checking its signature.
//
// SAFETY: anyone can write these claims. Use them only to find the key that
// verifies the token (which collection, which record), then call ParseJWT
// with that key and trust only what ParseJWT returns. Nothing read here may
// authorise anything.
[[nodiscard]] UnverifiedClaims ParseUnverifiedJWT(std::string_view token);

}  // namespace qs::security
