#pragma once

// The development console view of log entries: a coloured level prefix and
// message, then either the error and details of a request entry or the
// entry's data as JSON, written to standard output as one string per
// entry.

#include <functional>
#include <string>

#include "framework/tools/logger/batch_handler.h"

namespace qs::logger {

using ConsolePrinter = std::function<void(const Log& log)>;

// The text printed for `log` (colours as color::enabled() says).
[[nodiscard]] std::string formatConsoleEntry(const Log& log);

// Prints `log` through the current printer (by default formatConsoleEntry
// written to standard output in one write).
void printConsoleEntry(const Log& log);

// Replaces the process-wide printer; an empty function restores the
// default. Returns the previous one.
ConsolePrinter setConsolePrinter(ConsolePrinter printer);

}  // namespace qs::logger
