/*
 * Decides for each listed term whether it is made of plain names, which get quoted, or is an
 * expression, which is kept apart from trimming the blanks around it. The term functions split a
 * term with words(), which gives an empty list as soon as one word is not plain. They then accept
 * only the word counts and keywords they know, and everything else falls through to trimmed().
 */
#include "framework/tools/sqldb/sql_terms.h"

#include <vector>

#include "framework/tools/sqldb/placeholders.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::sqldb {
namespace {

using textfmt::equalFoldAscii;

// A name, a dotted name or "t.*"; not a number.
bool isPlainName(std::string_view w) {
  if (w.empty()) return false;
  bool sawLetter = false;
  for (size_t i = 0; i < w.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(w[i]);
    if (c == '*') {
      // A star must be last and either alone or right after a dot: "t.*" passes, while "a*" and
      // "*.a" do not.
      if (i + 1 != w.size() || (i > 0 && w[i - 1] != '.')) return false;
      continue;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80) {
      sawLetter = true;
    } else if (!(c >= '0' && c <= '9') && c != '.') {
      return false;
    }
  }
  if (w.front() == '.' || w.back() == '.') return false;
  // Without a letter only the star forms count, so "1" and "1.5" stay expressions.
  return sawLetter || w == "*" || w.ends_with(".*");
}

// The blank-separated words of `term`, or nothing when a word is not a
// plain name or keyword.
std::vector<std::string_view> words(std::string_view term) {
  // The views point into `term`, so they must not outlive its text.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < term.size()) {
    while (i < term.size() && isBlank(term[i])) ++i;
    size_t start = i;
    while (i < term.size() && !isBlank(term[i])) ++i;
    if (i > start) out.push_back(term.substr(start, i - start));
  }
  for (std::string_view w : out) {
    if (!isPlainName(w)) return {};
  }
  return out;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// name, "name alias" or "name AS alias", each part through `ref`.
std::string aliased(std::string_view term, std::string (*ref)(std::string_view)) {
  auto w = words(term);
  // A lone star is returned as it is, without going through `ref`.
  if (w.size() == 1) return w[0] == "*" ? "*" : ref(w[0]);
  // "name AS" has no alias after the keyword, so it is not read as a name with the alias AS.
  if (w.size() == 2 && !equalFoldAscii(w[1], "AS")) return ref(w[0]) + " " + ref(w[1]);
  if (w.size() == 3 && equalFoldAscii(w[1], "AS")) return ref(w[0]) + " AS " + ref(w[2]);
  return trimmed(term);
}

}  // namespace

std::string selectTerm(std::string_view term) { return aliased(term, &columnRef); }

std::string tableTerm(std::string_view term) { return aliased(term, &tableRef); }

std::string orderTerm(std::string_view term) {
  auto w = words(term);
  if (w.size() == 1) return columnRef(w[0]);
  if (w.size() == 2 && (equalFoldAscii(w[1], "ASC") || equalFoldAscii(w[1], "DESC"))) {
    // The direction is written in upper case whatever the caller used: "x asc" becomes [[x]] ASC.
    return columnRef(w[0]) + (equalFoldAscii(w[1], "ASC") ? " ASC" : " DESC");
  }
  return trimmed(term);
}

std::string groupTerm(std::string_view term) {
  auto w = words(term);
  if (w.size() == 1) return columnRef(w[0]);
  return trimmed(term);
}

}  // namespace qs::sqldb
