/*
 * Encodes text in one pass, writing each byte as itself or as a three-character escape through a
 * small helper that counts the current line and breaks it in time.
 */
#include "framework/tools/mailer/quoted_printable.h"

#include "framework/tools/mailer/encoded_word.h"

namespace qs::mailer {
namespace {

constexpr size_t kMaxLine = 76;  // including a soft break's "="

bool lineEndsAt(std::string_view text, size_t i) {
  return i == text.size() || text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
}

}  // namespace

std::string QuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t line = 0;
  auto put = [&](std::string_view unit) {
    // One column stays free for the "=" of a soft break, so a line holds up to 75 characters of
    // content. An escape comes in as one unit and is never split: at column 73 it moves to the
    // next line.
    if (line + unit.size() > kMaxLine - 1) {
      out += "=\r\n";
      line = 0;
    }
    out += unit;
    line += unit.size();
  };
  char escaped[3] = {'=', 0, 0};
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n' || (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      // Skips the CR so that the pair gives one line break.
      if (b == '\r') ++i;
      out += "\r\n";
      line = 0;
      continue;
    }
    const bool blank = b == ' ' || b == '\t';
    if ((b >= '!' && b <= '~' && b != '=') || (blank && !lineEndsAt(text, i + 1))) {
      put(std::string_view(&text[i], 1));
    } else {
      escaped[1] = kUpperHexDigits[b >> 4];
      escaped[2] = kUpperHexDigits[b & 0x0f];
      put(std::string_view(escaped, 3));
    }
  }
  return out;
}

}  // namespace qs::mailer
