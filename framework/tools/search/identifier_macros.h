#pragma once

// The date and time macros of filters (@now, @todayStart, ...): an
// identifier written exactly as a macro's name (letter case counts) is
// replaced by a bound parameter holding the macro's value at the moment of
// the build.

#include <chrono>
#include <functional>
#include <string_view>

#include "framework/tools/errors/error.h"
#include "framework/tools/sqldb/value.h"

namespace qs::search {

using MacroFunc = qs::Result<sqldb::Value> (*)();

// The macro of that exact name, or null.
[[nodiscard]] MacroFunc FindIdentifierMacro(std::string_view name);

// The clock the macros read (the system clock unless replaced); every use
// of a macro reads it once. An empty function restores the system clock.
// Safe to call while filters are being built.
using MacroClock = std::function<std::chrono::system_clock::time_point()>;
void SetMacroClock(MacroClock clock);

}  // namespace qs::search
