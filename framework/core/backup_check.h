#pragma once

// The check of an extracted archive before a restore lets it replace the
// data directory.

#include <string>

#include "framework/tools/errors/error.h"

namespace qs::core {

class App;

// Opens the archive's data.db (required) and auxiliary.db (when present)
// read-only from `extractDir` and checks each: a regular file with an
// SQLite header, `PRAGMA quick_check` answering ok, for data.db the system
// tables that the running app's own database has, and stored settings that
// open with this process's encryption key. Fails with "<file> <what is
// wrong>" ("data.db is not an SQLite database"); nothing is changed either
// way.
[[nodiscard]] Status checkRestorableDatabases(App& app, const std::string& extractDir);

}  // namespace qs::core
