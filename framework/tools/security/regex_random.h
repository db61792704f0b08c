#pragma once

// Random texts that match a regular expression (generated field values).
//
// The pattern is RE2 syntax. The generator walks the parsed expression:
// literals are written as they are (either case of each letter under (?i)),
// a class gives one of its characters drawn uniformly, "." one of A-Z, a-z,
// 0-9, a group its inner text, an alternation one alternative drawn
// uniformly, "*" 0-6 repetitions, "+" 1-6, "?" 0-1, {m,n} m-n, {m,} m-6 (or
// exactly m when m is above 6). Anchors, word boundaries and empty
// expressions cannot be generated: they fail with "unsupported pattern
// operator N", N the node kind (1 no match, 2 empty match, 7 line start,
// 8 line end, 9 text start, 10 text end, 11 word boundary, 12 not a word
// boundary), so "^abc" fails with 9 and "" with 2. Alternatives are
// factored as the engine does, so "ab|a" is a(?:b|) and fails with 2 when
// its empty alternative is drawn. A negated class ([^a-z]) draws from all
// other characters of Unicode, a newline included when ClassNL is set (as
// in Perl flags); surrogates, which have no UTF-8 form, are never drawn.
// All draws come from the cryptographic source. The output is UTF-8 and is
// checked against the engine before it is returned.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::security {

// Parser flags; combine them with "|".
enum class RegexFlags : uint32_t {
  None = 0,
  FoldCase = 1u << 0,       // letters match in either case
  Literal = 1u << 1,        // the whole pattern is literal text
  ClassNL = 1u << 2,        // negated classes ([^a-z]) may match a newline
  DotNL = 1u << 3,          // "." matches a newline too
  OneLine = 1u << 4,        // "^" and "$" are the start and end of the text, not of lines
  NonGreedy = 1u << 5,      // repetitions prefer fewer (no effect on what is generated)
  PerlX = 1u << 6,          // (?:...), (?i), \d \s \w, \A \z \b \B, \Q...\E, lazy repetitions
  UnicodeGroups = 1u << 7,  // \pN, \p{Greek}
  MatchNL = ClassNL | DotNL,
  Perl = ClassNL | OneLine | PerlX | UnicodeGroups,
  POSIX = None,
};

[[nodiscard]] constexpr RegexFlags operator|(RegexFlags a, RegexFlags b) {
  return static_cast<RegexFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
[[nodiscard]] constexpr bool hasFlag(RegexFlags set, RegexFlags flag) {
  return (static_cast<uint32_t>(set) & static_cast<uint32_t>(flag)) == static_cast<uint32_t>(flag);
}

// A random text that fully matches `pattern`, parsed with `flags` (Perl when
// not given). Fails with the regular-expression engine's error text for a
// pattern that does not parse, with "unsupported pattern operator N" for a
// node that cannot be generated, and when the text would exceed 1 MiB or
// the expression needs too many steps to generate (deeply nested
// repetitions).
//
// Flags without PerlX are checked by the engine in its POSIX mode, which
// has no Unicode classes: UnicodeGroups takes effect only with PerlX.
[[nodiscard]] Result<std::string> RandomStringByRegex(std::string_view pattern,
                                                      std::optional<RegexFlags> flags = std::nullopt);

}  // namespace qs::security
