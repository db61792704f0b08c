#pragma once

// What the control plane keeps for the relay service: a webhook's signing
// secret sealed at rest and shown only to relay identities, and device
// tokens of enrolments never in a list answer.

#include "framework/core/app.h"
#include "framework/tools/errors/error.h"

namespace tavix::control {

void registerRelayService(qs::core::App& app);
// The start-up check: a hosted process without the encryption key fails
// while any relay signing secret is stored.
[[nodiscard]] qs::Status requireRelaySecretsKey(qs::core::App& app);
// The start-up conversion, after that check: a signing secret stored
// plain, or sealed with the generated key once a key is configured, is
// sealed again under the key new ones are sealed with; a hosted start over
// one its key does not open fails, naming the command that converts it.
[[nodiscard]] qs::Status migrateRelaySecrets(qs::core::App& app);
// The relay service's routes under /api/tavix/relay/, bound when serving.
void registerRelayServiceRoutes(qs::core::App& app);

}  // namespace tavix::control
