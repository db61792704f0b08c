/*
 * Turns a field name from a filter or sort into SQL, provided the list of allowed fields accepts
 * it. A plain name becomes a quoted column; a dotted one becomes a JSON_EXTRACT on the column
 * before the first dot, with the remaining parts as the path.
 */
#include "framework/tools/search/simple_field_resolver.h"

#include <fmt/format.h>

#include <charconv>

#include "framework/tools/inflector/inflector.h"
#include "framework/tools/list/list.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::search {
namespace {

// Decides between array index and object key. Digits too large for int64 count as a key.
bool isDecimalInteger(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

qs::Result<ResolverResult> SimpleFieldResolver::Resolve(std::string_view field) {
  // The whole dotted name is matched, not just its column, and a refused field never reaches the
  // SQL.
  if (!list::ExistInSliceWithRegex(field, allowedFields_)) {
    return fail(fmt::format("failed to resolve field {}", textfmt::quote(field)));
  }
  ResolverResult r;
  const size_t dot = field.find('.');
  if (dot == std::string_view::npos) {
    r.Identifier = "[[" + inflector::Columnify(field) + "]]";
    return r;
  }
  // Columnify leaves no quote, so the path cannot leave its SQL literal.
  std::string path = "$";
  // For example, "data.list.0.name" gives the column data and the path $.list[0].name.
  size_t start = dot + 1;
  while (true) {
    const size_t next = field.find('.', start);
    const std::string_view part =
        field.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (isDecimalInteger(part)) {
      path.push_back('[');
      path.append(inflector::Columnify(part));
      path.push_back(']');
    } else {
      path.push_back('.');
      path.append(inflector::Columnify(part));
    }
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  r.Identifier = "JSON_EXTRACT([[" + inflector::Columnify(field.substr(0, dot)) + "]], '" + path + "')";
  r.NullFallback = NullFallbackPreference::Disabled;
  return r;
}

// Resolve refers only to columns and paths inside them, so there is no join to add.
Status SimpleFieldResolver::UpdateQuery(sqldb::SelectQuery&) { return ok(); }

}  // namespace qs::search
