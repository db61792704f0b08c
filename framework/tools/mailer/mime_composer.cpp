/*
 * Composes a complete MIME mail as one string: headers first, then a multipart/mixed body whose
 * first part is a multipart/alternative with the text and HTML bodies, followed by the
 * attachments. The message is checked for header injection before anything is written, because the
 * helpers copy names and values into header lines as they get them. A failing attachment aborts
 * the whole composition, so a caller gets either a full mail or an error.
 */
#include "framework/tools/mailer/mime_composer.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "framework/tools/filesystem/mime.h"
#include "framework/tools/mailer/address.h"
#include "framework/tools/mailer/encoded_word.h"
#include "framework/tools/mailer/header_injection.h"
#include "framework/tools/mailer/quoted_printable.h"
#include "framework/tools/security/base64.h"
#include "framework/tools/security/random.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::mailer {
namespace {

// Indexed by the weekday number, which counts from Sunday as 0.
constexpr std::array<std::string_view, 7> kWeekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr size_t kBase64Line = 76;

// "=_" can never appear in quoted-printable or base64 text, so a boundary
// that starts with it cannot occur in any part.
std::string newBoundary() { return "=_" + security::PseudorandomString(28); }

// Neither encodes nor folds the value, so callers must pass it in its final form.
void header(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}


// A parameter `key="value"`, or `key*=utf-8''%XX..` (RFC 2231) for names
// beyond printable ASCII.
std::string parameter(std::string_view key, std::string_view value) {
  if (IsPrintableASCII(value)) {
    std::string out = fmt::format("{}=\"", key);
    for (char c : value) {
      // Inside the quotes a quote or backslash needs a backslash before it: a"b.txt is written as
      // "a\"b.txt".
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
    return out;
  }
  return fmt::format("{}*=utf-8''{}", key, textfmt::percentEncode(value));
}

void textPart(std::string& out, std::string_view boundary, std::string_view type, std::string_view text) {
  out += fmt::format("--{}\r\n", boundary);
  header(out, "Content-Type", fmt::format("{}; charset=UTF-8", type));
  header(out, "Content-Transfer-Encoding", "quoted-printable");
  out += "\r\n";
  out += QuotedPrintable(text);
  // MIME counts the line break before a boundary as part of the boundary, not of the text.
  out += "\r\n";
}

void base64Body(std::string& out, std::string_view bytes) {
  const std::string encoded = security::base64Encode(bytes, security::Base64::Std);
  // 60 bytes give 80 base64 characters, hence one line of 76 and one of 4; append stops at the end
  // of the string by itself. Empty content writes no line.
  for (size_t i = 0; i < encoded.size(); i += kBase64Line) {
    out.append(encoded, i, kBase64Line);
    out += "\r\n";
  }
}

Status attachmentParts(std::string& out, std::string_view boundary, const AttachmentMap& files, bool inlined) {
  for (const auto& [name, content] : files) {
    const std::string context = "attachment " + textfmt::quote(name);
    // Calling an empty std::function would throw, so a missing content is turned into an error
    // first.
    if (!content) return fail(Error(context + ": no content"));
    Result<std::string> bytes = content();
    if (!bytes) return fail(Error::wrap(context, bytes.error()));
    // The type is derived from the bytes; the file name plays no part in it.
    Result<std::string> type = filesystem::DetectMimeType(*bytes);
    if (!type) return fail(Error::wrap(context, type.error()));
    out += fmt::format("--{}\r\n", boundary);
    header(out, "Content-Type", fmt::format("{}; {}", *type, parameter("name", name)));
    header(out, "Content-Disposition",
           fmt::format("{}; {}", inlined ? "inline" : "attachment", parameter("filename", name)));
    header(out, "Content-Transfer-Encoding", "base64");
    // The name in angle brackets is what the HTML refers to as "cid:" plus the name, so a change
    // here breaks inline images.
    if (inlined) header(out, "Content-ID", "<" + name + ">");
    out += "\r\n";
    base64Body(out, *bytes);
  }
  return ok();
}

}  // namespace

std::string RFC1123Date(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  // floor rounds towards the past, so the time of day stays non-negative even for dates before
  // 1970. The epoch itself gives "Thu, 01 Jan 1970 00:00:00 +0000".
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kWeekdays[weekday{day}.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

Result<std::string> ComposeMIME(const Message& m, std::chrono::system_clock::time_point date) {
  // Must come first: a From address without a name, for one, is written below without any
  // encoding.
  QS_TRY(CheckHeaderInjection(m));

  std::string out;
  // Only a first guess; attachments are not counted and make the string grow.
  out.reserve(m.HTML.size() + m.Text.size() + 1024);
  header(out, "From", m.From.Name.empty() ? m.From.Address : FormatAddress(m.From));
  header(out, "MIME-Version", "1.0");
  header(out, "Date", RFC1123Date(date));
  header(out, "Subject", QEncodeWhereNeeded(m.Subject));
  if (!m.To.empty()) header(out, "To", JoinRecipients(m.To));
  // No line is written from m.Bcc, so the composed text does not show those recipients.
  if (!m.Cc.empty()) header(out, "CC", JoinRecipients(m.Cc));
  // The names have passed CheckHeaderInjection and are written as they are; only the values may
  // need encoding.
  for (const auto& [name, value] : m.Headers) header(out, name, QEncodeWhereNeeded(value));

  // Each multipart needs its own boundary, or the end of the inner one would be taken for the end
  // of the outer.
  const std::string mixed = newBoundary();
  const std::string alternative = newBoundary();
  header(out, "Content-Type", fmt::format("multipart/mixed; boundary=\"{}\"", mixed));
  out += "\r\n";

  out += fmt::format("--{}\r\n", mixed);
  header(out, "Content-Type", fmt::format("multipart/alternative; boundary=\"{}\"", alternative));
  out += "\r\n";
  // With both bodies empty an empty text/plain part is still written, so the alternative has at
  // least one part. Plain text goes before HTML because MIME readers prefer the last alternative
  // they can show.
  if (!m.Text.empty() || m.HTML.empty()) textPart(out, alternative, "text/plain", m.Text);
  if (!m.HTML.empty()) textPart(out, alternative, "text/html", m.HTML);
  // The alternative must be closed before the attachments, which are parts of the outer multipart.
  out += fmt::format("--{}--\r\n", alternative);

  QS_TRY(attachmentParts(out, mixed, m.Attachments, false));
  QS_TRY(attachmentParts(out, mixed, m.InlineAttachments, true));
  out += fmt::format("--{}--\r\n", mixed);
  return out;
}

}  // namespace qs::mailer
