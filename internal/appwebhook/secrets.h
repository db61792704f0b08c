#pragma once

// Stored forms of webhook secrets. Everything this package writes is
// sealed ("enc:v1:"): with the configured encryption key when there is
// one, else, outside hosted mode, with the data directory's generated key.
// The older "local:v1:" and plain forms are only ever read, and resealed at
// start.

#include <string>
#include <string_view>

#include "framework/core/app.h"
#include "framework/tools/errors/error.h"

namespace tavix::appwebhook {

inline constexpr std::string_view kSealedPrefix = "enc:v1:";
inline constexpr std::string_view kLocalPrefix = "local:v1:";

// The keys a process can seal and open with.
struct SealingKeys {
  std::string configured;  // the settings encryption key, "" when none
  std::string dataDir;     // where the generated key lives
  bool hosted = false;
};

[[nodiscard]] SealingKeys sealingKeys(qs::core::App& app);

[[nodiscard]] qs::Result<std::string> sealWebhookSecret(const SealingKeys& keys, std::string_view secret);
[[nodiscard]] qs::Result<std::string> openWebhookSecret(const SealingKeys& keys, std::string_view stored);
[[nodiscard]] qs::Result<std::string> fingerprintWebhookSecret(const SealingKeys& keys, std::string_view secret);

// Whether a stored form is sealed with the configured key already (or needs
// no sealing because it is empty).
[[nodiscard]] bool sealedWithConfiguredKey(const SealingKeys& keys, std::string_view stored);

// Brings every stored secret to the sealed form; runs once per start.
[[nodiscard]] qs::Status migrateWebhookSecrets(qs::core::App& app);

}  // namespace tavix::appwebhook
