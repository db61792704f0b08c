#pragma once

// The keys that seal the app's stored secrets (function and webhook
// secrets). The configured key is the one that also seals the settings: the
// value of the environment variable that the app's encryption setting names.
// Outside hosted mode an app without one still never keeps a secret in a
// reversible plain form: it seals with a random key of its own, generated on
// first need into its data directory.

#include <optional>
#include <string>

#include "framework/core/app.h"
#include "framework/tools/errors/error.h"

namespace tavix::sealkey {

// The file in the data directory that holds the generated key (mode 0600).
inline constexpr const char* kLocalKeyFile = ".tavix-secret-key";

// The process runs hosted in the fleet: TAVIX_CLOUD is exactly "1". Read
// afresh at every call.
[[nodiscard]] bool hosted();

// The configured key: the name EncryptionEnv() gives, trimmed of white
// space; an empty name, or an unset or empty variable, gives "".
[[nodiscard]] std::string configuredKey(const qs::core::App& app);

// The generated key of the data directory, created on the first call (32
// random characters, written 0600 and synced before use; concurrent first
// calls agree on one key). Fails when the file cannot be made or holds
// something that is not a key.
[[nodiscard]] qs::Result<std::string> localKey(const std::string& dataDir);

// The generated key when its file already exists; never creates it.
[[nodiscard]] std::optional<std::string> existingLocalKey(const std::string& dataDir);

}  // namespace tavix::sealkey
