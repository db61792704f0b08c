/*
 * Path text is cleaned, escaped, decoded and cut out of request targets byte by byte, with no
 * shared state. cleanRequestPath builds on cleanSlashPath, and escapePath and validEncodedPath
 * share one table of plain bytes. originFormTarget does not decode, so escapes in a target pass
 * through unchanged.
 */
#include "framework/tools/router/url_path.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::router {

std::string cleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where a ".." may no longer back up
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] is in bounds here, as the branch before takes a dot that ends the
      // path.
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last element and its slash: for "/a/b/../c" the output goes from "/a/b" to
        // "/a", then to "/a/c".
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A kept ".." must not be removed by the next one: "../../a" stays as it is, while
        // "a/../../b" becomes "../b".
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p;
  p.reserve(path.size() + 1);
  if (path[0] != '/') p.push_back('/');
  p.append(path);
  std::string np = cleanSlashPath(p);
  // Cleaning removes a final slash, so "a/b/" is first "/a/b" and gets it back here. The root
  // already ends in one.
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

namespace {

bool unreservedOrPathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The byte must be unsigned, since a negative char would give a negative index into kHex. A
  // space (0x20) becomes "%20".
  for (unsigned char c : path) {
    if (unreservedOrPathSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> unescapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    // Both digits must exist: "%4" fails, while "%41" gives 4 * 16 + 1 = 65, an "A". An encoded
    // slash decodes to a plain one, so the result no longer tells it from a separator.
    if (i + 2 >= path.size()) return std::nullopt;
    const int hi = textfmt::hexDigitValue(path[i + 1]);
    const int lo = textfmt::hexDigitValue(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool validEncodedPath(std::string_view path) {
  for (unsigned char c : path) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      // A "%" passes as the start of an escape; unescapePath is what checks its digits.
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (!unreservedOrPathSafe(c)) return false;
    }
  }
  return true;
}

std::string originFormTarget(std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  std::string out(1, '/');
  const size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return out;
  std::string_view rest = target.substr(scheme + 3);
  const size_t path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return out;
  rest.remove_prefix(path);
  if (rest.front() == '/') out.clear();
  out += rest;
  return out;
}

}  // namespace qs::router
