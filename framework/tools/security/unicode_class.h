#pragma once

// Unicode classes of the pattern generator (\pL, \p{Greek}, \PN, \p{^Lu}).
//
// The pairs come from the regular-expression engine's own tables: the
// engine is run once over a text of every character and its matches are
// read back as ranges. So a generated character always matches, whatever
// Unicode version each library was built with. Each class is computed once
// per process and kept.

#include <string_view>

#include "framework/tools/errors/error.h"
#include "framework/tools/security/char_class.h"

namespace qs::security::regex {

// The clean pairs of a class escape as written in the pattern; with
// `foldCase` as the class matches case-insensitively. Surrogates are never
// included.
[[nodiscard]] Result<Pairs> unicodeClassPairs(std::string_view escape, bool foldCase);

}  // namespace qs::security::regex
