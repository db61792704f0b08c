#pragma once

// The MIME text of a message as SMTP delivers it.

#include <chrono>
#include <string>

#include "framework/tools/errors/error.h"
#include "framework/tools/mailer/message.h"

namespace qs::mailer {

// The time in UTC as RFC 1123 with a numeric zone:
// "Mon, 02 Jan 2006 15:04:05 +0000".
[[nodiscard]] std::string RFC1123Date(std::chrono::system_clock::time_point t);

// The whole mail text, every line ended by CR LF:
//   header lines From, MIME-Version 1.0, Date, Subject, To and CC (each only
//   when it has addresses; Bcc is never written), then the extra headers in
//   name order; the subject, display names and header values that need it
//   as encoded-words;
//   a multipart/mixed body whose first part is a multipart/alternative of
//   the plain text and the HTML (each in quoted-printable UTF-8, each only
//   when not empty, an empty plain text when both are), followed by one
//   base64 part per attachment and inline attachment, in name order: its
//   content type sniffed from its bytes, its file name in the content type
//   and in the disposition ("attachment", or "inline" with the Content-ID
//   "<file name>").
// Fails when the message would inject headers (header_injection.h) and with
// the error of an attachment's content or of sniffing it, wrapped with
// "attachment <name>".
[[nodiscard]] Result<std::string> ComposeMIME(const Message& m, std::chrono::system_clock::time_point date);

}  // namespace qs::mailer
