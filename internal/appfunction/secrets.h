#pragma once

// Function secrets at rest. A value is always stored sealed ("enc:v1:" and
// the AES-GCM text): with the configured key when there is one, else, in a
// process outside the fleet, with the data directory's generated key. A
// hosted process seals and opens with the configured key only; without it,
// it refuses to seal and to start over stored secrets. Values that
// older releases stored in the reversible "local:v1:" form are still read
// outside the fleet, and sealed at the next start. Each value is stored
// beside a keyed fingerprint.

#include <string>
#include <string_view>

#include "framework/core/app.h"
#include "framework/tools/errors/error.h"

namespace tavix::appfunction {

inline constexpr qs::Sentinel ErrEncryptionKeyUnavailable{"function encryption key is unavailable"};
inline constexpr qs::Sentinel ErrInvalidSecretCiphertext{"invalid function secret ciphertext"};

// The sealed text; "" for an empty value.
[[nodiscard]] qs::Result<std::string> sealSecret(const qs::core::App& app, std::string_view value);
// The value of a sealed text; "" for an empty text.
[[nodiscard]] qs::Result<std::string> openSecret(const qs::core::App& app, std::string_view sealed);
// HMAC-SHA256 under the configured key (else the generated one) of a fixed
// label, a NUL byte and the value: 64 lower-case hexadecimal digits.
[[nodiscard]] qs::Result<std::string> secretFingerprint(const qs::core::App& app, std::string_view value);
// The start-up check: a hosted process without the configured key fails
// while any secret is stored.
[[nodiscard]] qs::Status requireSecretsKey(qs::core::App& app);
// The start-up conversion, after that check: a value in the older local
// form, or sealed with the generated key once a key is configured, is
// sealed again under the key new values are sealed with (and its
// fingerprint made under it); a hosted start over a value its key does not
// open fails, naming the command that converts it.
[[nodiscard]] qs::Status migrateSecrets(qs::core::App& app);
// The opened value of the stored secret of that name (ErrNoRows when none).
[[nodiscard]] qs::Result<std::string> readSecret(qs::core::App& app, std::string_view name);

}  // namespace tavix::appfunction
