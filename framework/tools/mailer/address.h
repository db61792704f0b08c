#pragma once

// Mailbox texts in the standard address syntax of RFC 5322.

#include <string>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/mailer/message.h"

namespace qs::mailer {

// The address in angle brackets, preceded by the display name when there is
// one: a quoted string when the name is printable ASCII, else encoded-words
// (`"Ann Lee" <ann@example.com>`, `=?utf-8?q?J=C3=BCrgen?= <j@example.com>`,
// `<ann@example.com>`). A local part that is not a dot-atom is quoted
// (`<"a b"@example.com>`).
[[nodiscard]] std::string FormatAddress(const Address& a);

// FormatAddress when the address has a display name, else the bare address.
[[nodiscard]] std::string FormatRecipient(const Address& a);

// The addresses joined by ",": in FormatRecipient form, or bare.
[[nodiscard]] std::string JoinRecipients(const std::vector<Address>& list);
[[nodiscard]] std::string JoinBareAddresses(const std::vector<Address>& list);

// The one mailbox the whole text holds: a bare addr-spec ("ann@example.com")
// or a display name with an angle address ("Ann Lee <ann@example.com>",
// "\"Lee, Ann\" <ann@example.com>"); surrounding blanks and comments are
// allowed. An error for anything else, a list of several included. The
// display name keeps quoted strings unquoted; encoded words stay as written.
[[nodiscard]] Result<Address> ParseAddress(std::string_view text);

}  // namespace qs::mailer
