#include "framework/tools/osutils/prompt.h"

#include <iostream>
#include <string>


#include "framework/tools/textfmt/textfmt.h"

namespace qs::osutils {

namespace {

// The answer trimmed of white space, ASCII letters lower-cased (the only
// answers that count are ASCII words).
std::string normalise(std::string_view line) {
  std::string out(textfmt::trimSpace(line));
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
