/*
 * Ties the shared auth record wrapper to the external auths collection; NewExternalAuth creates
 * the record and wraps it in one step.
 */
#include "framework/core/external_auth.h"

namespace qs::core {

ExternalAuth::ExternalAuth(RecordPtr record)
    : AuthSystemRecord(std::move(record), kExternalAuthsCollectionName,
                       "missing or invalid ExternalAuth ProxyRecord") {}

std::shared_ptr<ExternalAuth> NewExternalAuth(App& app) {
  return std::make_shared<ExternalAuth>(newAuthSystemRecord(app, kExternalAuthsCollectionName));
}

}  // namespace qs::core
