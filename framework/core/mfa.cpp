/*
 * Builds MFA records around a given record or a fresh one, both under the same collection name.
 */
#include "framework/core/mfa.h"

namespace qs::core {

MFA::MFA(RecordPtr record)
    : AuthSystemRecord(std::move(record), kMFAsCollectionName, "missing or invalid mfa ProxyRecord") {}

std::shared_ptr<MFA> NewMFA(App& app) { return std::make_shared<MFA>(newAuthSystemRecord(app, kMFAsCollectionName)); }

}  // namespace qs::core
