#pragma once

// RFC 2047 "Q" encoded-words in UTF-8, for header texts that are not plain
// printable ASCII.

#include <string>
#include <string_view>

namespace qs::mailer {

// Upper-case hexadecimal digits of the "=XX" escapes.
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Whether every byte is printable ASCII or a tab: such a text needs no
// encoding in a header.
[[nodiscard]] bool IsPrintableASCII(std::string_view text);

// The text itself when every byte is printable ASCII or a tab; otherwise
// the text as encoded-words "=?utf-8?q?...?=" of at most 75 characters each,
// split only between characters and separated by a folding line break
// (CR LF and a blank), which readers drop between encoded-words. A blank is
// written "_"; "=", "?", "_" and every byte outside printable ASCII as
// "=XX". Control characters always need encoding, so no encoded text can
// end its header line early.
[[nodiscard]] std::string QEncodeWhereNeeded(std::string_view text);

// The text as encoded-words for a display name, where only letters, digits
// and "!*+-/" may stand as themselves (every other byte is "=XX", a blank
// "_"), so the result is one safe phrase whatever the name holds.
[[nodiscard]] std::string QEncodePhrase(std::string_view text);

}  // namespace qs::mailer
