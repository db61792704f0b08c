#pragma once

// The quoted-printable transfer encoding of RFC 2045, for text parts.

#include <string>
#include <string_view>

namespace qs::mailer {

// Text mode: line breaks (LF or CR LF) become CR LF; lines are at most 76
// characters, longer ones broken with a soft break ("=" at the end);
// "=", bytes outside printable ASCII, a lone CR and a blank or tab at the
// end of a line are written "=XX".
[[nodiscard]] std::string QuotedPrintable(std::string_view text);

}  // namespace qs::mailer
