#pragma once

// Digests: the PKCE S256 code challenge of OAuth2 logins, MD5 hex digests
// (content fingerprints, never secrets), HMAC-SHA256, and the hexadecimal
// and constant-time comparison helpers that go with them.

#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::security {

// SHA-256 of the verifier's bytes, URL-safe Base64 without "=" padding
// (always 43 characters).
[[nodiscard]] std::string S256Challenge(std::string_view verifier);

// MD5 of the text's bytes as 32 lower-case hexadecimal digits.
[[nodiscard]] std::string MD5(std::string_view text);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string SHA256Hex(std::string_view data);

// The bytes as lower-case hexadecimal digits, the high half of each first.
[[nodiscard]] std::string hexEncode(std::string_view bytes);

// Hexadecimal digits of either case, an even count, as the bytes they
// spell.
[[nodiscard]] Result<std::string> hexDecode(std::string_view text);

// Equal length and equal bytes, the bytes compared in constant time: the
// comparison of anything derived from a secret.
[[nodiscard]] bool constantTimeEqual(std::string_view a, std::string_view b);

// The raw 32-byte HMAC-SHA256 of `data` keyed with the bytes of `key`.
[[nodiscard]] std::string hmacSha256(std::string_view key, std::string_view data);

}  // namespace qs::security
