#pragma once

// Writing a migration file: created with mode 0644 (less the process's
// file-creation mask) or its content replaced.

#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::plugins::migratecmd {

// Fails with "open <path>: <reason>" or "write <path>: <reason>".
[[nodiscard]] Status writeMigrationFile(const std::string& path, std::string_view content);

}  // namespace qs::plugins::migratecmd
