/*
 * Builds encoded-words from header text. Both public encoders share one loop, which takes the text
 * a character at a time, escapes its bytes as the given predicate decides, and opens a new word
 * when the next character would not fit.
 */
#include "framework/tools/mailer/encoded_word.h"

#include "framework/tools/textfmt/textfmt.h"

namespace qs::mailer {
namespace {

constexpr std::string_view kOpen = "=?utf-8?q?";
constexpr std::string_view kClose = "?=";
constexpr size_t kMaxWordLength = 75;

bool plainInText(unsigned char b) { return b >= '!' && b <= '~' && b != '=' && b != '?' && b != '_'; }

bool plainInPhrase(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '!' || b == '*' ||
         b == '+' || b == '-' || b == '/';
}

std::string encode(std::string_view text, bool (*plain)(unsigned char)) {
  std::string out(kOpen);
  size_t wordLength = kOpen.size();
  std::string unit;
  for (size_t i = 0; i < text.size();) {
    // One character (or one invalid byte) at a time, never split.
    const size_t start = i;
    textfmt::decodeUtf8(text, i);
    unit.clear();
    for (size_t k = start; k < i; ++k) {
      const auto b = static_cast<unsigned char>(text[k]);
      if (b == ' ') {
        unit += '_';
      } else if (plain(b)) {
        unit += static_cast<char>(b);
      } else {
        unit += '=';
        unit += kUpperHexDigits[b >> 4];
        unit += kUpperHexDigits[b & 0x0f];
      }
    }
    // The opening takes 10 characters and the closing 2, which leaves 63 for content: seven
    // three-byte characters at 9 each fill a word to exactly 75, and an eighth starts the next.
    // The second condition keeps a word from being closed while it is still empty.
    if (wordLength + unit.size() + kClose.size() > kMaxWordLength && wordLength > kOpen.size()) {
      out += kClose;
      out += "\r\n ";
      out += kOpen;
      wordLength = kOpen.size();
    }
    out += unit;
    wordLength += unit.size();
  }
  out += kClose;
  return out;
}

}  // namespace

bool IsPrintableASCII(std::string_view text) {
  for (unsigned char b : text) {
    if ((b < ' ' || b > '~') && b != '\t') return false;
  }
  return true;
}

std::string QEncodeWhereNeeded(std::string_view text) {
  if (IsPrintableASCII(text)) return std::string(text);
  return encode(text, plainInText);
}

// Plain ASCII is encoded here as well, unlike in QEncodeWhereNeeded.
std::string QEncodePhrase(std::string_view text) { return encode(text, plainInPhrase); }

}  // namespace qs::mailer
