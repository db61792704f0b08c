/*
 * Estimates how deeply a piece of HTML nests without building a tree, and finds where to cut it so
 * that the nesting stays bounded. One forward pass jumps from "<" to "<", skipping comments,
 * declarations and raw text, and keeps the names of open elements on a stack. Start tags push
 * after an implied end may have popped, and end tags pop down to their match or are ignored. The
 * name tables decide which of these applies, and they hold lower case names, so tag names are
 * lowered before any lookup.
 */
#include "framework/tools/picker/html_bound.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace qs::picker::detail {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

template <size_t N>
bool oneOf(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Void elements have no content and no end tag, so they are never pushed and add no depth.
constexpr std::array<std::string_view, 19> kVoid{"area",  "base",  "basefont", "bgsound", "br",    "col",    "embed",
                                                 "frame", "hr",    "image",    "img",     "input", "keygen", "link",
                                                 "meta",  "param", "source",   "track",   "wbr"};
// Their content is text up to their own end tag.
constexpr std::array<std::string_view, 9> kRawText{"script", "style",   "textarea", "title",    "xmp",
                                                   "iframe", "noembed", "noframes", "plaintext"};
// An end tag that meets one of these on the way down is ignored.
constexpr std::array<std::string_view, 41> kSpecial{
    "address", "applet", "article", "aside",   "blockquote", "body",   "button", "caption", "center", "dd",  "details",
    "dir",     "div",    "dl",      "dt",      "fieldset",   "figure", "footer", "form",    "h1",     "h2",  "h3",
    "h4",      "h5",     "h6",      "header",  "html",       "li",     "main",   "marquee", "menu",   "nav", "object",
    "ol",      "p",      "pre",     "section", "select",     "table",  "td",     "ul"};
// The end tag of a special element stops its search here: a </div> inside a td does not close a
// div outside the table.
constexpr std::array<std::string_view, 9> kScopeBoundary{"applet", "caption", "html",   "table",   "td",
                                                         "th",     "marquee", "object", "template"};
// Start tags that close an open p right above them.
constexpr std::array<std::string_view, 30> kClosesP{
    "address",  "article",    "aside",  "blockquote", "center", "details", "dialog", "dir", "div", "dl",
    "fieldset", "figcaption", "figure", "footer",     "form",   "h1",      "h2",     "h3",  "h4",  "h5",
    "h6",       "header",     "hr",     "main",       "menu",   "nav",     "ol",     "p",   "pre", "ul"};

// The end (one past) of "...>" from `i`, quotes in attributes respected.
size_t tagEnd(std::string_view s, size_t i) {
  // Holds the quote character that opened the current attribute value, or 0 outside one. In <a
  // title='>'> the first ">" is inside quotes, so the tag ends at the second. A quote that is
  // never closed runs to the end of the input.
  char quote = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return s.size();
}

// The first "</name" (any letter case) at or after `i`, or the end.
size_t findEndTag(std::string_view s, size_t i, std::string_view name) {
  for (size_t at = s.find("</", i); at != std::string_view::npos; at = s.find("</", at + 2)) {
    // Too few characters are left for the name, and later matches would have even fewer.
    if (at + 2 + name.size() > s.size()) break;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) same = lowerAscii(s[at + 2 + k]) == name[k];
    if (same) return at;
  }
  return s.size();
}

}  // namespace

size_t htmlParseLength(std::string_view s, int maxDepth) {
  // Names of the elements still open, outermost first; its size is the depth estimate.
  std::vector<std::string> open;
  int foreign = 0;  // depth inside svg or math, where "/>" closes an element
  size_t i = 0;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    const size_t tagStart = i;
    if (s.compare(i, 4, "<!--") == 0) {
      const size_t end = s.find("-->", i + 4);
      i = end == std::string_view::npos ? s.size() : end + 3;
      continue;
    }
    const bool closing = i + 1 < s.size() && s[i + 1] == '/';
    size_t j = i + (closing ? 2 : 1);
    // A "<" with no letter after it opens no element. "<!" and "<?" are skipped up to their ">",
    // while in "a < b" the scan just moves on by one character.
    if (j >= s.size() || !isAsciiLetter(s[j])) {
      i = (j < s.size() && (s[j] == '!' || s[j] == '?')) ? tagEnd(s, j) : i + 1;
      continue;
    }
    std::string name;
    while (j < s.size() && !isBlank(s[j]) && s[j] != '/' && s[j] != '>') name.push_back(lowerAscii(s[j++]));
    // From here on `i` is past the whole tag, so each `continue` below resumes after it.
    i = tagEnd(s, j);
    const bool selfClosing = i >= 2 && s[i - 1] == '>' && s[i - 2] == '/';

    if (closing) {
      // Searches from the innermost element outward. With div and span open, </div> passes the
      // span and pops both; with span and div open, </span> stops at the div and pops nothing.
      for (size_t k = open.size(); k-- > 0;) {
        if (open[k] == name) {
          for (size_t n = open.size(); n > k; --n) {
            if (open.back() == "svg" || open.back() == "math") --foreign;
            open.pop_back();
          }
          break;
        }
        // The end tag of a special element closes through others up to a
        // scope boundary; any other end tag stops at a special element.
        if (oneOf(name, kSpecial) ? oneOf(open[k], kScopeBoundary) : oneOf(open[k], kSpecial)) break;
      }
      continue;
    }

    // Raw text elements are not pushed, because tags inside them are plain text. The scan resumes
    // at the end tag, which then finds no match on the stack.
    if (oneOf(name, kRawText)) {
      i = name == "plaintext" ? s.size() : findEndTag(s, i, name);
      continue;
    }
    if (oneOf(name, kVoid) || (foreign > 0 && selfClosing)) continue;
    if (!open.empty()) {
      const std::string& top = open.back();
      // Only the innermost element is looked at. In "<p>a<p>b" the second p pops the first, so the
      // depth stays 1.
      const bool impliedEnd = (top == "p" && oneOf(name, kClosesP)) || (top == "li" && name == "li") ||
                              ((top == "dt" || top == "dd") && (name == "dt" || name == "dd")) ||
                              (top == "option" && name == "option");
      if (impliedEnd) open.pop_back();
    }
    if (name == "svg" || name == "math") ++foreign;
    open.push_back(std::move(name));
    // Checked after the push, so exactly maxDepth elements may be open. The cut falls before the
    // tag that would exceed it.
    if (static_cast<int>(open.size()) > maxDepth) return tagStart;
  }
  return s.size();
}

}  // namespace qs::picker::detail
