#pragma once

// Character classes of the pattern generator: a flat list of (first, last)
// pairs, kept sorted and merged ("clean") once built.

#include <span>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::security::regex {

using Pairs = std::vector<char32_t>;

inline constexpr char32_t kMaxRune = 0x10FFFF;

void appendRange(Pairs& pairs, char32_t lo, char32_t hi);
// [lo, hi] with every case-equivalent character of it.
void appendFoldedRange(Pairs& pairs, char32_t lo, char32_t hi);
void appendClass(Pairs& pairs, const Pairs& other);
// Sorts and merges overlapping and adjacent pairs.
void cleanClass(Pairs& pairs);
// The complement of a clean class within [0, kMaxRune].
[[nodiscard]] Pairs negateClass(const Pairs& clean);
[[nodiscard]] bool classContains(const Pairs& clean, char32_t r);
// Drops U+D800..U+DFFF, which have no UTF-8 form and so never match.
void removeSurrogates(Pairs& clean);

// One character drawn uniformly from all characters of the pairs, from the
// cryptographic source.
[[nodiscard]] Result<char32_t> randomRuneFromPairs(std::span<const char32_t> pairs);

}  // namespace qs::security::regex
