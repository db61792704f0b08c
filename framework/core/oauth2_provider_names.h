#pragma once

// The names under which OAuth2 providers are known. The collection options
// check a configured provider's name against them; the provider registry
// of the auth package takes over this lookup once it exists.

#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::core {

// Every known provider name, in registration order.
[[nodiscard]] const std::vector<std::string_view>& knownOAuth2ProviderNames();

// Ok for a known provider name, else the error "missing provider " followed
// by the name.
[[nodiscard]] Status checkOAuth2ProviderName(std::string_view name);

}  // namespace qs::core
