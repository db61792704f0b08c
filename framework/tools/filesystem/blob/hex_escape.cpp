/*
 * Escapes and unescapes on code points rather than bytes. Both directions decode the whole text
 * into a vector of code points and then rebuild UTF-8 from it in one pass. When nothing is escaped
 * or decoded, both hand back a copy of the input bytes, not the re-encoded form.
 */
#include "framework/tools/filesystem/blob/hex_escape.h"

#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::filesystem::blob {

namespace hex_escape_detail {

std::vector<char32_t> codePointsOf(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) out.push_back(textfmt::decodeUtf8(text, i));
  return out;
}

// The code point of "__0x<hex>__" starting at i, and the position of its
// last underscore.
bool unescapeAt(const std::vector<char32_t>& r, size_t i, char32_t& value, size_t& last) {
  constexpr char32_t kHead[] = {'_', '_', '0', 'x'};
  for (char32_t c : kHead) {
    if (i >= r.size() || r[i] != c) return false;
    ++i;
  }
  std::string digits;
  for (; i < r.size() && r[i] != '_'; ++i) {
    const char32_t c = r[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
    digits.push_back(static_cast<char>(c));
  }
  // The digit loop stops at an underscore or the end of the text. Both closing underscores are
  // required, so "__0x2f_" is no match.
  if (i + 1 >= r.size() || r[i] != '_' || r[i + 1] != '_') return false;
  int32_t parsed = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed, 16);
  // "__0x__" fails here because it has no digits, and "__0x80000000__" because it overflows
  // int32_t. Both then stay in the text as written.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return false;
  value = static_cast<char32_t>(parsed);
  last = i + 1;
  return true;
}

}  // namespace hex_escape_detail

std::string HexEscape(std::string_view text, const EscapePredicate& shouldEscape) {
  const std::vector<char32_t> runes = hex_escape_detail::codePointsOf(text);
  std::vector<bool> chosen(runes.size(), false);
  bool any = false;
  for (size_t i = 0; i < runes.size(); ++i) {
    // Choices are recorded before any output is built, so the predicate can look at neighbours on
    // either side in their original form.
    if (shouldEscape(runes, i)) chosen[i] = any = true;
  }
  if (!any) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < runes.size(); ++i) {
    if (chosen[i]) {
      out += fmt::format("__0x{:x}__", static_cast<uint32_t>(runes[i]));
    } else {
      textfmt::appendUtf8(out, runes[i]);
    }
  }
  return out;
}

std::string HexUnescape(std::string_view text) {
  if (text.find("__0x") == std::string_view::npos) return std::string(text);
  const std::vector<char32_t> runes = hex_escape_detail::codePointsOf(text);
  std::string out;
  out.reserve(text.size());
  bool decoded = false;
  for (size_t i = 0; i < runes.size(); ++i) {
    char32_t value = 0;
    size_t last = 0;
    if (hex_escape_detail::unescapeAt(runes, i, value, last)) {
      textfmt::appendUtf8(out, value);
      // Continues from the last underscore, and the loop's own ++i steps past it: in "__0x2f__"
      // last is 7, so reading resumes at 8. A failed match copies one code point and tries the
      // next position, so "___0x2f__" becomes "_/".
      i = last;
      decoded = true;
    } else {
      textfmt::appendUtf8(out, runes[i]);
    }
  }
  return decoded ? out : std::string(text);
}

}  // namespace qs::filesystem::blob
