#pragma once

// Compact JSON Web Signatures as id_tokens come: decoding without any
// trust (to find the key and read the claims) and the checks of the
// registered claims. Internal to the auth package.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::auth::jwk {

// Claim failures beside those of the security package (expired, not valid
// yet, used before issued, invalid claims, malformed).
inline constexpr Sentinel ErrTokenInvalidAudience{"token has invalid audience"};
inline constexpr Sentinel ErrTokenInvalidIssuer{"token has invalid issuer"};
inline constexpr Sentinel ErrTokenRequiredClaimMissing{"token is missing required claim"};

// "<sentinel text>: <detail>" with the sentinel, and the cause when given,
// reachable through is().
[[nodiscard]] Error taggedError(const Sentinel& kind, std::string_view detail,
                                std::optional<Error> cause = std::nullopt);

struct DecodedJWT {
  Any::Map header;
  Any::Map claims;       // JSON numbers as doubles
  std::string signingInput;  // the first two segments with their dot
  std::string signature;     // the raw signature bytes
};

// Splits and decodes a compact token WITHOUT checking its signature: what
// it says is anyone's word until a signature check passed. A token that is
// not three URL-safe Base64 segments of a JSON header object and a JSON
// claims object fails with an error of identity ErrTokenMalformed.
[[nodiscard]] Result<DecodedJWT> decodeJWT(std::string_view token);

// Which registered claims a check applies, and how.
struct ClaimsCheck {
  // Tolerance of the time checks (negative makes them stricter).
  std::chrono::seconds leeway{0};
  bool requireExp = false;
  bool checkIat = false;
  // When set: "aud" must be this text or a list holding it.
  std::optional<std::string> audience;
  // When set: "iss" must equal it exactly.
  std::optional<std::string> issuer;
};

// "exp" (now before exp + leeway), "nbf" and, when asked, "iat" (now not
// before them - leeway), then audience and issuer. Every failure is
// reported in one error "token has invalid claims: <failures>" that keeps
// each failure's identity (ErrTokenExpired, ...) reachable.
[[nodiscard]] Status checkClaims(const Any::Map& claims, const ClaimsCheck& check,
                                 std::chrono::system_clock::time_point now);

}  // namespace qs::auth::jwk
