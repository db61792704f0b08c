#pragma once

// The desired-state reconcile: a deploy sends the whole list of webhook
// declarations, and the stored rows are made equal to it in one
// transaction, proven by the list's hashes.

#include <string>
#include <vector>

#include "framework/core/app.h"
#include "framework/tools/errors/error.h"
#include "internal/appwebhook/registrar.h"

namespace tavix::appwebhook {

struct RuntimeWebhookDefinition {
  std::string RecordID;
  std::string EndpointID;
  std::string Direction;
  std::string Name;
  bool Enabled = false;
  std::string Provider;
  std::string Config;  // raw JSON, stored verbatim
  std::string SpecHash;
  std::string SealedSecret;
  bool SecretConfigured = false;
};

struct ReconcileChange {
  std::string ID;
  std::string Status;  // "created", "updated", "unchanged" or "removed"
};

[[nodiscard]] std::string webhookRuntimeStateHash(const std::vector<RuntimeWebhookDefinition>& defs);
[[nodiscard]] std::string webhookRuntimeSnapshotHash(const std::vector<RuntimeWebhookDefinition>& defs);

[[nodiscard]] qs::Status validateRuntimeDefinition(qs::core::App& app, const RuntimeWebhookDefinition& d);

[[nodiscard]] qs::Result<std::vector<RuntimeWebhookDefinition>> currentRuntimeWebhookDefinitions(
    qs::core::App& app, bool withSecrets);

[[nodiscard]] qs::Result<std::vector<ReconcileChange>> reconcileWebhookDefinitions(
    qs::core::App& app, Registrar& registrar, const std::vector<RuntimeWebhookDefinition>& defs,
    const std::string& stateHash, const std::string& snapshotHash);

// The definitions as the state route writes them.
[[nodiscard]] std::string definitionsJSON(const std::vector<RuntimeWebhookDefinition>& defs);

}  // namespace tavix::appwebhook
