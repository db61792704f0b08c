/*
 * Ties the general auth system record wrapper to the auth origins collection and makes new origins
 * for it.
 */
#include "framework/core/auth_origin.h"

namespace qs::core {

AuthOrigin::AuthOrigin(RecordPtr record)
    : AuthSystemRecord(std::move(record), kAuthOriginsCollectionName, "missing or invalid AuthOrigin ProxyRecord") {}

std::shared_ptr<AuthOrigin> NewAuthOrigin(App& app) {
  return std::make_shared<AuthOrigin>(newAuthSystemRecord(app, kAuthOriginsCollectionName));
}

}  // namespace qs::core
