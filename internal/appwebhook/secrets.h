#pragma once

// Stored forms of webhook secrets. Everything this package writes is
// sealed ("enc:v1:"): with the configured encryption key when there is
// one, else, outside hosted mode, with the data directory's generated key.
// The older "local:v1:" and plain forms are only ever read, and resealed at
// start. A hosted process opens secrets with the configured key only. The
// keys are taken as sealkey::keysOf reads them, once per operation.

#include <string>
#include <string_view>

#include "framework/core/app.h"
#include "framework/tools/errors/error.h"
#include "internal/sealkey/sealkey.h"

namespace tavix::appwebhook {

inline constexpr std::string_view kSealedPrefix = "enc:v1:";
inline constexpr std::string_view kLocalPrefix = "local:v1:";

inline constexpr qs::Sentinel ErrWebhookKeyUnavailable{"webhook encryption key is unavailable"};

[[nodiscard]] qs::Result<std::string> sealWebhookSecret(const sealkey::Keys& keys, std::string_view secret);
[[nodiscard]] qs::Result<std::string> openWebhookSecret(const sealkey::Keys& keys, std::string_view stored);
[[nodiscard]] qs::Result<std::string> fingerprintWebhookSecret(const sealkey::Keys& keys, std::string_view secret);

// Whether a stored form needs no resealing: it is empty, or sealed with the
// key new secrets are sealed with (the configured key; outside hosted mode
// without one, the generated key). Hosted without a configured key nothing
// is.
[[nodiscard]] bool sealedWithSealingKey(const sealkey::Keys& keys, std::string_view stored);

// Brings every stored secret to the sealed form; runs once per start. A
// hosted process without the configured key fails when any secret is
// stored.
[[nodiscard]] qs::Status migrateWebhookSecrets(qs::core::App& app);

}  // namespace tavix::appwebhook
