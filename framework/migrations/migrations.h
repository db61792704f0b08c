#pragma once

// The framework's own migrations and the registration of the program's.

#include <source_location>
#include <string>

#include "framework/core/migrations_list.h"
#include "framework/tools/errors/error.h"

namespace qs::migrations {

// Adds the system migrations to core::SystemMigrations(). A static library
// drops unreferenced self-registering objects at link time, so the program
// entry (and every test that bootstraps the full schema) calls this before
// the first bootstrap. Calling it again adds nothing.
void RegisterSystemMigrations();

// Adds an application migration to core::AppMigrations(); `file` is its
// journal name (by convention the base name of the file that defines it)
// and must not be empty (core::ErrMigrationFileRequired).
[[nodiscard]] Status Register(core::MigrationFunc up, core::MigrationFunc down, std::string file);
// The same named after the calling source file: its base name, extension
// included ("1700000000_add_posts.cpp"), as the migrate command writes it.
[[nodiscard]] Status Register(core::MigrationFunc up, core::MigrationFunc down,
                              std::source_location caller = std::source_location::current());

}  // namespace qs::migrations
