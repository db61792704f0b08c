#include "framework/tools/osutils/prompt.h"

#include <iostream>
#include <string>

#include <utf8proc.h>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::osutils {

namespace {

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
    default:
      break;
  }
  if (r < 0x100) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_ZS: case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

// The answer trimmed of white space, ASCII letters lower-cased (the only
// answers that count are ASCII words).
std::string normalise(std::string_view line) {
  size_t begin = std::string_view::npos;
  size_t end = 0;
  for (size_t i = 0; i < line.size();) {
    const size_t at = i;
    bool valid = false;
    const char32_t r = textfmt::decodeUtf8(line, i, &valid);
    if (valid && isSpace(r)) continue;
    if (begin == std::string_view::npos) begin = at;
    end = i;
  }
  if (begin == std::string_view::npos) return {};
  std::string out(line.substr(begin, end - begin));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool YesNoPrompt(std::string_view question, bool fallback) {
  return YesNoPrompt(question, fallback, std::cin, std::cerr);
}

bool YesNoPrompt(std::string_view question, bool fallback, std::istream& in, std::ostream& out) {
  const std::string_view hint = fallback ? "Y/n" : "y/N";
  std::string line;
  while (true) {
    out << question << " (" << hint << ") " << std::flush;
    // At the end of the input the answer is what was read, maybe nothing;
    // a failed read leaves `line` untouched, hence the clear.
    line.clear();
    std::getline(in, line);
    const std::string answer = normalise(line);
    if (answer.empty()) return fallback;
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
  }
}

}  // namespace qs::osutils
