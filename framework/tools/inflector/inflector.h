#pragma once

// Name inflection: upper-casing the first letter, column-safe names,
// sentence-style messages and snake case for keys and file names. All of
// them take and return UTF-8 text and never fail.

#include <string>
#include <string_view>

namespace qs::inflector {

// The text with its first code point in Unicode upper case; the rest is
// left byte for byte. Empty stays empty.
[[nodiscard]] std::string UcFirst(std::string_view str);

// The text without any character outside ASCII letters, digits, "_", ".",
// "*", "-", "@" and "#" (what may appear in a column or alias name).
[[nodiscard]] std::string Columnify(std::string_view str);

// The text trimmed of surrounding white space, its first letter upper-cased
// and a "." appended unless it already ends with ".", "!" or "?". A blank
// text gives "".
[[nodiscard]] std::string Sentenize(std::string_view str);

// Snake case: the text split at every run of characters other than ASCII
// letters and digits (underscores and non-ASCII included), a "_" put
// before each upper-case letter that does not open its part and does not
// follow another upper-case letter, the parts joined with "_" and all
// lower-cased: "fooBar baz" -> "foo_bar_baz", "IDCard" -> "idcard".
[[nodiscard]] std::string Snakecase(std::string_view str);

}  // namespace qs::inflector
