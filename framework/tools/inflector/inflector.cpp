/*
 * Reshapes names and messages, with Unicode handling limited to the first letter and to trimming.
 * Sentenize trims and then builds on UcFirst, while Columnify and Snakecase test single bytes
 * against ASCII classes. That works on UTF-8 because the bytes of a multi-byte character are all
 * 0x80 or above and so never pass for a letter or digit.
 */
#include "framework/tools/inflector/inflector.h"

#include <utf8proc.h>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::inflector {

namespace {

// Fixed ranges, so the answer does not vary with the C locale as that of isalnum can.
bool isAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isAsciiUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }

char asciiLower(unsigned char c) {
  return static_cast<char>(isAsciiUpper(c) ? c - 'A' + 'a' : c);
}

bool isColumnChar(unsigned char c) {
  switch (c) {
    case '_': case '.': case '*': case '-': case '@': case '#':
      return true;
    default:
      return isAsciiAlnum(c);
  }
}

}  // namespace

std::string UcFirst(std::string_view str) {
  if (str.empty()) return {};
  size_t next = 0;
  bool valid = false;
  char32_t first = textfmt::decodeUtf8(str, next, &valid);
  if (!valid) return std::string(str);
  std::string out;
  // The upper-case form can take more bytes than the original letter.
  out.reserve(str.size() + 2);
  textfmt::appendUtf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(first))));
  out.append(str.substr(next));
  return out;
}

std::string Columnify(std::string_view str) {
  std::string out;
  out.reserve(str.size());
  for (char c : str) {
    if (isColumnChar(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

std::string Sentenize(std::string_view str) {
  std::string_view trimmed = textfmt::trimSpace(str);
  if (trimmed.empty()) return {};
  std::string out = UcFirst(trimmed);
  // A last character exists here, because blank text has already returned.
  const char last = out.back();
  if (last != '.' && last != '!' && last != '?') out.push_back('.');
  return out;
}

std::string Snakecase(std::string_view str) {
  // Parts hold ASCII letters and digits only (everything else separates),
  // so the upper-case tests below are exact on bytes.
  std::string out;
  out.reserve(str.size() + str.size() / 2);
  size_t i = 0;
  while (i < str.size()) {
    while (i < str.size() && !isAsciiAlnum(static_cast<unsigned char>(str[i]))) ++i;
    if (i == str.size()) break;
    if (!out.empty()) out.push_back('_');
    const size_t partStart = i;
    for (; i < str.size() && isAsciiAlnum(static_cast<unsigned char>(str[i])); ++i) {
      const auto c = static_cast<unsigned char>(str[i]);
      // A word opens only where upper case follows a lower-case letter or digit: user2Name gives
      // user2_name, ABCDef gives abcdef. Skipping the first byte of a part also keeps str[i - 1]
      // inside it.
      if (i > partStart && isAsciiUpper(c) && !isAsciiUpper(static_cast<unsigned char>(str[i - 1]))) {
        out.push_back('_');
      }
      out.push_back(asciiLower(c));
    }
  }
  return out;
}

}  // namespace qs::inflector
