/*
 * Turns text into the percent-encoded forms used for paths, path segments and queries, and reads
 * such text back. The path, segment and query encoders share appendEncoded, where the Keep value
 * decides which bytes pass through; escape hands its text to textfmt instead. encodeQuery sorts
 * its own copy of the parameters before encoding, so both query forms come out in the same order.
 * A bad escape fails a whole path but costs a query just the one pair.
 */
#include "framework/tools/filesystem/s3/escape.h"

#include <algorithm>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::filesystem::s3 {

namespace escape_detail {

enum class Keep { Unreserved, PathSegment, Form };

bool keeps(unsigned char b, Keep keep) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
  switch (b) {
    case '-': case '.': case '_': case '~':
      return true;
    case '$': case '&': case '+': case ':': case '=': case '@':
      return keep == Keep::PathSegment;
    default:
      return false;
  }
}

// Appends `s` encoded; sized once, as most texts need nothing escaped.
void appendEncoded(std::string& out, std::string_view s, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t escaped = 0;
  for (unsigned char b : s) {
    // A blank in Form mode is not counted, as its "+" takes the same single byte.
    if (!keeps(b, keep) && !(keep == Keep::Form && b == ' ')) ++escaped;
  }
  // In Form mode a zero count is not enough to copy the text: "a b" has nothing to escape, yet its
  // blank must become "+".
  if (escaped == 0) {
    if (keep != Keep::Form || s.find(' ') == std::string_view::npos) {
      out.append(s);
      return;
    }
  }
  // An escaped byte grows from one to three, so "a/b" needs 3 + 2 = 5 bytes for "a%2Fb".
  out.reserve(out.size() + s.size() + 2 * escaped);
  for (unsigned char b : s) {
    if (keeps(b, keep)) {
      out.push_back(static_cast<char>(b));
    } else if (keep == Keep::Form && b == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
  }
}

std::string encodeQuery(QueryParams params, Keep keep) {
  // Raw names are compared, before escaping; an unstable sort could swap the values of a repeated
  // name.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : params) {
    // Even an empty name and value write "=", so a non-empty out proves an earlier pair.
    if (!out.empty()) out.push_back('&');
    appendEncoded(out, name, keep);
    out.push_back('=');
    appendEncoded(out, value, keep);
  }
  return out;
}

}  // namespace escape_detail

std::string escape(std::string_view s) { return textfmt::percentEncode(s); }

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    // For the last piece slash is npos, and substr cuts the huge count down to the end of the
    // path.
    escape_detail::appendEncoded(out, path.substr(start, slash - start), escape_detail::Keep::Unreserved);
    if (slash == std::string_view::npos) return out;
    out.push_back('/');
    start = slash + 1;
  }
}

std::string escapePathSegment(std::string_view s) {
  std::string out;
  escape_detail::appendEncoded(out, s, escape_detail::Keep::PathSegment);
  return out;
}

std::string escapeQuery(QueryParams params) {
  return escape_detail::encodeQuery(std::move(params), escape_detail::Keep::Unreserved);
}

std::string encodeForm(QueryParams params) {
  return escape_detail::encodeQuery(std::move(params), escape_detail::Keep::Form);
}

std::optional<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A "%" too near the end leaves a digit at -1, so "%2" fails, while "%2F" gives 2 * 16 + 15 =
    // 47, the "/" byte.
    const int hi = i + 1 < s.size() ? textfmt::hexDigitValue(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? textfmt::hexDigitValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

QueryParams parseQuery(std::string_view rawQuery) {
  QueryParams out;
  size_t start = 0;
  // The last pair sets amp to the size, so start ends one past it and the loop stops.
  while (start <= rawQuery.size()) {
    size_t amp = rawQuery.find('&', start);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    const std::string_view pair = rawQuery.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::optional<std::string> name = textfmt::unescapeQueryComponent(pair.substr(0, eq));
    std::optional<std::string> value =
        textfmt::unescapeQueryComponent(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!name || !value) continue;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

}  // namespace qs::filesystem::s3
