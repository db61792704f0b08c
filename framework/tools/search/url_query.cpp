/*
 * Splits a URL query into decoded key/value pairs, keeping order and duplicates, and stops at the
 * first malformed pair.
 */
#include "framework/tools/search/url_query.h"

#include <fmt/format.h>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::search::detail {
namespace {

qs::Result<std::string> unescape(std::string_view s) {
  // The whole text is decoded first; the search below runs only on failure, to name the bad
  // escape.
  if (auto out = textfmt::unescapeQueryComponent(s)) return std::move(*out);
  const size_t pct = s.find('%');  // the first escape that does not decode
  size_t bad = pct;
  // Tries each escape alone: in "a%41%zz" the piece "%41" decodes, so "%zz" is reported. A cut-off
  // escape at the end is quoted as far as it goes.
  for (size_t i = pct; i != std::string_view::npos; i = s.find('%', i + 1)) {
    if (!textfmt::unescapeQueryComponent(s.substr(i, 3))) {
      bad = i;
      break;
    }
  }
  return fail(fmt::format("invalid URL escape {}", textfmt::quote(s.substr(bad, 3))));
}

}  // namespace

qs::Result<std::vector<std::pair<std::string, std::string>>> parseUrlQuery(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t amp = text.find('&', start);
    const std::string_view pair =
        text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // One past the end stops the loop. After a trailing "&", start equals the size and one more,
    // empty, pair is skipped.
    start = amp == std::string_view::npos ? text.size() + 1 : amp + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Without "=" the position is npos, so the whole pair is the key and the value stays empty.
    const std::string_view rawKey = pair.substr(0, eq);
    // Checked before decoding, so a key may still hold a semicolon written as "%3B".
    if (rawKey.find(';') != std::string_view::npos) return fail("invalid semicolon separator in query");
    QS_ASSIGN_OR_RETURN(std::string key, unescape(rawKey));
    std::string value;
    if (eq != std::string_view::npos) {
      QS_ASSIGN_OR_RETURN(value, unescape(pair.substr(eq + 1)));
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace qs::search::detail
