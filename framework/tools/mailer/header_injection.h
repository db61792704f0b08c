#pragma once

// The guard against header injection: texts that end up in header lines
// (addresses, display names, the subject, extra headers, attachment names)
// must not carry a line break, or they could start header lines of their
// own (a Bcc, a second body). Such a message is refused, never repaired.

#include "framework/tools/errors/error.h"
#include "framework/tools/mailer/message.h"

namespace qs::mailer {

// The identity of every refusal below (found with qs::is).
inline constexpr Sentinel ErrHeaderInjection{"mail header injection"};

// Fails, wrapping ErrHeaderInjection, with a text that names the offending
// field ("refused mail: line break in the subject"), when a CR or LF is in
// an address or display name of From, To, Cc or Bcc, in the subject, in an
// extra header's name or value or in an attachment's file name, or when an
// extra header's name is empty or holds anything but printable ASCII other
// than ":".
[[nodiscard]] Status CheckHeaderInjection(const Message& m);

}  // namespace qs::mailer
