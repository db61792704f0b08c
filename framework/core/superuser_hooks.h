#pragma once

#include <string_view>

#include "framework/core/app.h"
#include "framework/core/request_info.h"

namespace qs::core {

// The placeholder superuser of the first-run installer.
inline constexpr std::string_view kDefaultInstallerEmail = "__qsinstaller@example.com";

// Binds the `_superusers` guards (record delete, record save, collection
// save).
void registerSuperuserHooks(App& app);

}  // namespace qs::core
