#pragma once

// The id_token that OpenID Connect token endpoints return beside the
// access token: reading it from the token, the claims check with the
// process-wide time leeway, and the loose readings of settings and claims
// the providers apply. Internal to the auth package.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/any/any.h"
#include "framework/tools/auth/internal/jwk/jws.h"
#include "framework/tools/auth/oauth2_client.h"
#include "framework/tools/errors/error.h"

namespace qs::auth {

inline constexpr std::chrono::seconds kDefaultIdTokenLeeway{300};

// The leeway a QS_ID_TOKEN_LEEWAY value asks for: an integer n (optional
// sign, decimal digits, within 64 bits) gives n seconds, 0 none and a
// negative value stricter checks; no value or anything else 300 seconds.
[[nodiscard]] std::chrono::seconds parseIdTokenLeeway(const char* value);

// The process-wide leeway, read from QS_ID_TOKEN_LEEWAY once, when first
// needed (the registry reads it while it is built at start).
[[nodiscard]] std::chrono::seconds idTokenLeeway();

// The token's raw "id_token" when it is a non-empty text, else the error
// "empty id_token".
[[nodiscard]] Result<std::string> readIdToken(const Token& token);

// The token's claims after the claims check (signature NOT checked): a
// malformed token fails with the decoder's error, failed checks with
// checkClaims' error.
[[nodiscard]] Result<Any::Map> checkIdTokenClaims(std::string_view idToken, const jwk::ClaimsCheck& check);

// The value read loosely: true for true, a non-zero number or one of the
// texts 1, t, T, true, True, TRUE; false otherwise and when absent.
[[nodiscard]] bool looselyTrue(const Any* value);
// The value as text ("" when absent).
[[nodiscard]] std::string looseText(const Any* value);
// A list gives each element as text, a text its blank-separated words;
// anything else no list.
[[nodiscard]] std::vector<std::string> looseTexts(const Any* value);
// The member of a map, or null.
[[nodiscard]] const Any* memberOf(const Any::Map& map, std::string_view key);
[[nodiscard]] const Any* memberOf(const std::optional<Any::Map>& map, std::string_view key);
// The value in source form: a text quoted, "<nil>" when absent or null.
[[nodiscard]] std::string sourceForm(const Any* value);

}  // namespace qs::auth
