#pragma once

// A yes/no question on the terminal.

#include <iosfwd>
#include <string_view>

namespace qs::osutils {

// Writes "<question> (Y/n) " (or "(y/N) " when `fallback` is no) to
// standard error and reads a line from standard input, trimmed and
// lower-cased: "" (also at the end of the input) gives `fallback`, "y" or
// "yes" true, "n" or "no" false, anything else asks again.
[[nodiscard]] bool YesNoPrompt(std::string_view question, bool fallback);

// The same over the given streams.
[[nodiscard]] bool YesNoPrompt(std::string_view question, bool fallback, std::istream& in, std::ostream& out);

}  // namespace qs::osutils
