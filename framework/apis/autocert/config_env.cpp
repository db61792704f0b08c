/*
 * Overlays a Config passed by value with settings from two environment variables; an unset or
 * empty variable leaves the field as the caller had it.
 */
#include <cstdlib>

#include "framework/apis/autocert/manager.h"

namespace qs::apis::autocert {

namespace {

void overrideFromEnv(std::string& field, const char* variable) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0') field = value;
}

}  // namespace

Config ConfigFromEnv(Config base) {
  overrideFromEnv(base.DirectoryURL, "QS_ACME_DIRECTORY");
  overrideFromEnv(base.DirectoryCABundle, "QS_ACME_CA_BUNDLE");
  return base;
}

}  // namespace qs::apis::autocert
