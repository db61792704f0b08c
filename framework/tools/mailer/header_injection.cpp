/*
 * Walks through the header-bound texts of a message in a fixed order and returns at the first
 * offence, so one call reports one problem. The message is only read, and its bodies are not
 * examined.
 */
#include "framework/tools/mailer/header_injection.h"

#include <string_view>

#include <fmt/format.h>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::mailer {
namespace {

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::unexpected<Error> refuse(std::string_view what) {
  return fail(Error::wrapWithText(fmt::format("refused mail: line break in {}", what), ErrHeaderInjection));
}

Status checkAddress(const Address& a, std::string_view field) {
  if (hasLineBreak(a.Address)) return refuse(fmt::format("the {} address {}", field, textfmt::quote(a.Address)));
  if (hasLineBreak(a.Name)) return refuse(fmt::format("the {} name {}", field, textfmt::quote(a.Name)));
  return ok();
}

Status checkAddresses(const std::vector<Address>& list, std::string_view field) {
  for (const Address& a : list) QS_TRY(checkAddress(a, field));
  return ok();
}

// RFC 5322 field names: printable ASCII except the colon.
bool validHeaderName(std::string_view name) {
  // An empty name would give a header line that starts with its colon.
  if (name.empty()) return false;
  for (unsigned char b : name) {
    // The range already shuts out CR, LF, the blank and every byte from 0x7f up, so names need no
    // separate line break check. A colon would end the name early.
    if (b < '!' || b > '~' || b == ':') return false;
  }
  return true;
}

Status checkAttachmentNames(const AttachmentMap& files) {
  // The content functions are not called, so this check reads no attachment.
  for (const auto& [name, content] : files) {
    if (hasLineBreak(name)) return refuse(fmt::format("the attachment name {}", textfmt::quote(name)));
  }
  return ok();
}

}  // namespace

Status CheckHeaderInjection(const Message& m) {
  QS_TRY(checkAddress(m.From, "From"));
  QS_TRY(checkAddresses(m.To, "To"));
  QS_TRY(checkAddresses(m.Cc, "Cc"));
  // ComposeMIME writes no line from this list, yet a line break in it still refuses the whole
  // message.
  QS_TRY(checkAddresses(m.Bcc, "Bcc"));
  if (hasLineBreak(m.Subject)) return refuse("the subject");
  for (const auto& [name, value] : m.Headers) {
    if (!validHeaderName(name)) {
      return fail(Error::wrapWithText(fmt::format("refused mail: invalid header name {}", textfmt::quote(name)),
                                      ErrHeaderInjection));
    }
    if (hasLineBreak(value)) return refuse(fmt::format("the value of the header {}", textfmt::quote(name)));
  }
  QS_TRY(checkAttachmentNames(m.Attachments));
  QS_TRY(checkAttachmentNames(m.InlineAttachments));
  return ok();
}

}  // namespace qs::mailer
