#pragma once

// Steps the provider types share. Internal to the auth package.

#include <optional>
#include <string>
#include <string_view>

#include "framework/tools/auth/profile.h"
#include "framework/tools/auth/provider.h"

namespace qs::auth {

// The raw profile (the provider's FetchRawUserInfo) decoded into RawUser
// and the typed reader.
[[nodiscard]] Result<DecodedProfile> fetchProfile(const Provider& provider, const Token& token);

// The mark shown for a provider: its initial on a disc of its colour.
[[nodiscard]] std::string providerLogo(std::string_view initial, std::string_view color);

// The verified primary address of an e-mail list of entries with "email",
// "verified" and "primary", fetched with the token's client: the first
// entry with both flags true. Status 401, 403 or 404 gives none;
// transport, read and decoding errors are returned.
[[nodiscard]] Result<std::optional<std::string>> fetchVerifiedPrimaryEmail(TokenClient& client, std::string url);

// An RFC 3339 time that is not the zero time.
[[nodiscard]] bool isSetRFC3339Time(std::string_view text);

}  // namespace qs::auth
