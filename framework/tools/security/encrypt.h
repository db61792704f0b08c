#pragma once

// Authenticated encryption of stored secrets (sealed settings, function and
// webhook secrets). The text form is the standard Base64 (with padding) of
// the 12-byte random nonce, the AES-GCM ciphertext and its 16-byte tag; no
// additional data is authenticated. The key text's bytes are the AES key,
// so it must be 16, 24 or 32 bytes long (AES-128, AES-192, AES-256).

#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::security {

// The text failed authentication: wrong key or altered data.
inline constexpr Sentinel ErrMessageAuthenticationFailed{"message authentication failed"};

// Seals `data` under a fresh random nonce. Fails for a key of another length
// ("invalid key size N") or a failing random source.
[[nodiscard]] Result<std::string> Encrypt(std::string_view data, std::string_view key);

// Opens a text made by Encrypt. Fails for a key of another length, text that
// is not standard Base64, data too short to hold a nonce and a tag, and data
// that fails authentication (ErrMessageAuthenticationFailed).
[[nodiscard]] Result<std::string> Decrypt(std::string_view text, std::string_view key);

}  // namespace qs::security
