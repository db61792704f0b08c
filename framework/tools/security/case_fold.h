#pragma once

// Simple case folding for the pattern generator: which characters a
// case-insensitive pattern character stands for.
//
// Two characters are equivalent when their case folding is the same single
// character. Characters whose folding is several characters (the full
// foldings, such as U+1E9E to "ss") are left alone, so the sets are never
// larger than the regular-expression engine's own: every character offered
// here matches.

#include <span>
#include <vector>

namespace qs::security::regex {

// The characters equivalent to `r`, `r` included, in ascending order.
[[nodiscard]] std::vector<char32_t> foldOrbit(char32_t r);
// The smallest character of the orbit of `r`.
[[nodiscard]] char32_t minFoldRune(char32_t r);
// `r` with its own upper- and lower-case forms within its orbit, ascending
// (for "k": "K" and "k", not the Kelvin sign).
[[nodiscard]] std::vector<char32_t> caseVariants(char32_t r);
// Every character that has an orbit of more than itself, ascending.
[[nodiscard]] std::span<const char32_t> foldableRunes();

}  // namespace qs::security::regex
