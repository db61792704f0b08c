#pragma once

// The `superuser` command group: the superuser accounts of `_superusers`,
// their one-time passwords, and the superuser IP allow-list.

#include <memory>

#include "framework/cmd/command.h"
#include "framework/core/app.h"

namespace qs::cmd {

[[nodiscard]] CommandPtr NewSuperuserCommand(std::shared_ptr<core::App> app);

}  // namespace qs::cmd
