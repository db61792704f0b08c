/*
 * Parses a media type and prints it again in one fixed form, so that equal types written
 * differently compare equal as strings. canonicalMediaType handles the part before the first
 * semicolon, then the parameters one at a time. The consume helpers take what they read off the
 * front of the caller's view, which is how the position moves along.
 */
#include "framework/tools/filesystem/blob/media_type.h"

#include <map>
#include <optional>

namespace qs::filesystem::blob {

namespace media_type_detail {

bool isTokenChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  // Rules out control characters, the space, DEL and each byte of a non-ASCII character.
  if (b <= 0x20 || b >= 0x7f) return false;
  constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return kSpecials.find(c) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns an empty token and leaves s as it was when the first character does not belong to a
// token; callers test for that.
std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted string (backslash escapes one character); nullopt
// when neither is there.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view token = consumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // An escaped quote is taken here, before the next round could see it as the closing one:
    // "a\"b" in quotes yields a"b.
    if (c == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  // The closing quote was not found.
  return std::nullopt;
}

void writeValue(std::string& out, std::string_view value) {
  // An empty value is not a token, so it is written as a pair of quotes.
  if (isToken(value)) {
    out += value;
    return;
  }
  out.push_back('"');
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace media_type_detail

Result<std::string> canonicalMediaType(std::string_view text) {
  namespace d = media_type_detail;
  const size_t semi = text.find(';');
  // Without a semicolon semi is npos, and substr then takes the whole text.
  std::string_view rest = d::trimBlanks(text.substr(0, semi));
  const std::string_view major = d::consumeToken(rest);
  if (major.empty()) return fail("mime: no media type");
  std::string type = d::lower(major);
  // A type without a slash is accepted as it is; the subtype is required only once a slash
  // follows.
  if (!rest.empty()) {
    if (rest.front() != '/') return fail("mime: expected slash after first token");
    rest.remove_prefix(1);
    const std::string_view sub = d::consumeToken(rest);
    if (sub.empty()) return fail("mime: expected token after slash");
    if (!rest.empty()) return fail("mime: unexpected content after media subtype");
    type += "/";
    type += d::lower(sub);
  }

  // The map gives the sorted order of the output and detects duplicates. For example, Text/HTML;
  // Charset="UTF-8"; a="x y" becomes text/html; a="x y"; charset=UTF-8. The value keeps its case
  // and loses quotes it does not need.
  std::map<std::string, std::string> params;
  std::string_view v = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
  // Each round expects v to start at the semicolon before a parameter and leaves it just after
  // that parameter's value.
  while (!d::trimBlanks(v).empty()) {
    v = d::trimBlanks(v);
    if (v == ";") break;  // a trailing semicolon is allowed
    if (v.front() != ';') return fail("mime: invalid media parameter");
    v = d::trimBlanks(v.substr(1));
    const std::string_view name = d::consumeToken(v);
    v = d::trimBlanks(v);
    if (name.empty() || v.empty() || v.front() != '=') return fail("mime: invalid media parameter");
    v = d::trimBlanks(v.substr(1));
    auto value = d::consumeValue(v);
    if (!value) return fail("mime: invalid media parameter");
    // Names are lowered before insertion, so "a=1; A=2" counts as a duplicate.
    if (!params.emplace(d::lower(name), std::move(*value)).second) return fail("mime: duplicate parameter name");
  }

  std::string out = std::move(type);
  for (const auto& [name, value] : params) {
    out += "; ";
    out += name;
    out += "=";
    d::writeValue(out, value);
  }
  return out;
}

}  // namespace qs::filesystem::blob
