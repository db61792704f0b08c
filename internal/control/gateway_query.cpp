// The list query of the records gateway: only "filter", "sort" and
// "perPage", each once; a filter of at most two terms on the policy's
// fields and operators, whose values are bound as parameters.

#include <re2/re2.h>

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "framework/tools/textfmt/textfmt.h"
#include "internal/control/gateway.h"

namespace tavix::control {

namespace gateway_detail {

// Turns the raw query of a list request into a TavixdListQuery, or into the error text of a
// refusal. Parameter names and their number are checked first, then the page size, the sort and at
// last the filter, whose terms must match both the pattern and the policy before their literals
// are decoded. An accepted term is written twice, in filter syntax and in column syntax, over one
// parameter map, so the page and its count select by the same terms. Values of "=" terms are also
// kept aside, for callers that must know which app a query names.
constexpr size_t kMaxFilterValue = 512;

// n hexadecimal digits at s[i..], or -1.
int64_t hexRun(std::string_view s, size_t i, size_t n) {
  // Tested before the loop, so a cut-off escape is refused without reading past the end.
  if (i + n > s.size()) return -1;
  int64_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    const int d = qs::textfmt::hexDigitValue(s[i + k]);
    if (d < 0) return -1;
    // "1F" gives 1 * 16 + 15 = 31; even eight digits fit, so -1 cannot be a real value.
    v = v * 16 + d;
  }
  return v;
}

}  // namespace gateway_detail

std::optional<std::string> unquoteFilterValue(std::string_view quoted) {
  using namespace gateway_detail;  // NOLINT(google-build-using-namespace): function scope
  // A lone quote is both first and last character; without the length test it would pass as an
  // empty literal.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  const std::string_view s = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // The closing quote is already cut off, so a backslash in last place has nothing to escape.
    if (i + 1 >= s.size()) return std::nullopt;
    const char esc = s[i + 1];
    i += 2;
    switch (esc) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x': {
        const int64_t v = hexRun(s, i, 2);
        if (v < 0) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        const size_t n = esc == 'u' ? 4 : 8;
        const int64_t v = hexRun(s, i, n);
        // Surrogates have no UTF-8 form, and the eight digits of \U can go beyond the last code
        // point.
        if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
        qs::textfmt::appendUtf8(out, static_cast<char32_t>(v));
        i += n;
        break;
      }
      default: {
        // Octal takes exactly three digits, the first already in esc: \101 is 1 * 64 + 0 * 8 + 1 =
        // 65, "A".
        if (esc < '0' || esc > '7' || i + 2 > s.size()) return std::nullopt;
        int v = esc - '0';
        for (size_t k = 0; k < 2; ++k) {
          const char d = s[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + (d - '0');
        }
        // Three octal digits reach 511, but one byte ends at \377.
        if (v > 255) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
      }
    }
  }
  return out;
}

qs::Result<TavixdListQuery> parseTavixdListQuery(const qs::router::Values& query,
                                                 const TavixdCollectionPolicy& policy) {
  using namespace gateway_detail;  // NOLINT(google-build-using-namespace): function scope
  for (const auto& [key, values] : query) {
    if (key != "filter" && key != "sort" && key != "perPage") {
      return qs::fail(fmt::format("query parameter {} is not allowed", qs::textfmt::quote(key)));
    }
    // The lambda below relies on this when it takes front().
    if (values.size() != 1) return qs::fail(fmt::format("query parameter {} must appear once", qs::textfmt::quote(key)));
  }
  auto value = [&](const char* key) {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second.front();
  };
  TavixdListQuery out;
  out.perPage = policy.maxList;
  if (const std::string perPage = value("perPage"); !perPage.empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(perPage.data(), perPage.data() + perPage.size(), n);
    // The end test refuses trailing text such as "10x"; a number too large for 64 bits comes back
    // in ec.
    if (ec != std::errc() || end != perPage.data() + perPage.size() || n < 1 || n > policy.maxList) {
      return qs::fail(fmt::format("perPage must be between 1 and {}", policy.maxList));
    }
    out.perPage = n;
  }
  out.sort = value("sort");
  if (!out.sort.empty() && !policy.sorts.contains(out.sort)) {
    return qs::fail(fmt::format("sort {} is not allowed", qs::textfmt::quote(out.sort)));
  }
  const std::string filter = value("filter");
  if (filter.empty()) return out;
  std::vector<std::string_view> terms;
  for (std::string_view rest = filter;;) {
    const size_t at = rest.find(" && ");
    terms.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 4);
  }
  if (terms.size() > 2) return qs::fail("too many filter terms");
  std::set<std::string> used;
  for (size_t i = 0; i < terms.size(); ++i) {
    std::string field, op, quoted;
    if (!RE2::FullMatch(terms[i], tavixdFilterTermPattern(), &field, &op, &quoted)) {
      return qs::fail("filter term is not allowed");
    }
    // A field may appear once, so two terms cannot bound the same field from both sides. Only
    // names and operators found in the policy get into the query text below.
    auto allowed = policy.filterFields.find(field);
    if (allowed == policy.filterFields.end() || !allowed->second.contains(op) || used.contains(field)) {
      return qs::fail("filter term is not allowed");
    }
    used.insert(field);
    auto decoded = unquoteFilterValue(quoted);
    // The limit counts decoded bytes, not the escaped text.
    if (!decoded || decoded->size() > kMaxFilterValue) return qs::fail("filter value is invalid");
    const std::string param = fmt::format("v{}", i);
    if (i > 0) {
      out.filter += " && ";
      out.countWhere += " AND ";
    }
    // The doubled braces come out as single ones: a first term on slug gives "slug = {:v0}".
    out.filter += fmt::format("{} {} {{:{}}}", field, op, param);
    out.countWhere += fmt::format("[[{}]] {} {{:{}}}", field, op, param);
    out.params[param] = qs::sqldb::Value(*decoded);
    // An empty value is not kept, so slug = "" looks to the worker check like no slug at all.
    if (op == "=" && !decoded->empty() && !out.equals.contains(field)) out.equals[field] = *decoded;
  }
  return out;
}

std::string tavixdQueryFilterValue(const TavixdListQuery& query, std::string_view field) {
  auto it = query.equals.find(field);
  return it == query.equals.end() ? std::string() : it->second;
}

}  // namespace tavix::control
