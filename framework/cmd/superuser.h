#pragma once

// The `superuser` command group. For now it manages the superuser IP
// allow-list; the account commands join it with the superuser records.

#include <memory>

#include "framework/cmd/command.h"
#include "framework/core/app.h"

namespace qs::cmd {

[[nodiscard]] CommandPtr NewSuperuserCommand(std::shared_ptr<core::App> app);

}  // namespace qs::cmd
