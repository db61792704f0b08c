/*
 * Turns a comma-separated sort text into fields and each field into one ORDER BY entry. Parsing
 * never fails; bad names and directions surface only when the entry is built. The entry joins SQL
 * from the resolver with a direction that has been matched against two constants, so the caller's
 * own text is not copied into it.
 */
#include "framework/tools/search/sort.h"

#include <fmt/format.h>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::search {

qs::Result<std::string> SortField::BuildExpr(FieldResolver& resolver, sqldb::Params* params) const {
  // Returns before the direction is looked at, so a random sort accepts any direction.
  if (Name == "@random") return std::string("RANDOM()");
  std::string dir = Direction;
  // Upper-cases ASCII letters only, independent of the locale; the error below still quotes the
  // direction as given.
  for (char& c : dir) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (dir != SortAsc && dir != SortDesc) {
    return fail(fmt::format("invalid sort direction {}", textfmt::quote(Direction)));
  }
  if (Name == "@rowid") return "[[_rowid_]] " + dir;

  auto invalid = [this] { return fail(fmt::format("invalid sort field {}", textfmt::quote(Name))); };
  auto resolved = resolver.Resolve(Name);
  // Bound parameters mean the name stood for a value, not a column, so there is nothing to order
  // by.
  if (!resolved || !resolved->Params.empty() || resolved->Identifier.empty()) return invalid();
  std::string lower = resolved->Identifier;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "null") return invalid();
  // Must precede the SortIdentifier branch, or a multi-valued field with such an identifier would
  // be accepted.
  if (resolved->MultiMatchSubQuery) {
    return fail(Error::wrap(fmt::format("invalid sort field {}", textfmt::quote(Name)), Error(ErrMultiValuedSort)));
  }
  if (!resolved->SortIdentifier.empty()) {
    if (!resolved->SortParams.empty()) {
      // Without a map to receive them, the placeholders in the SQL would stay unbound.
      if (!params) return invalid();
      for (const auto& [name, value] : resolved->SortParams) params->insert_or_assign(name, value);
    }
    return resolved->SortIdentifier + " " + dir;
  }
  return resolved->Identifier + " " + dir;
}

std::vector<SortField> ParseSortFromString(std::string_view text) {
  std::vector<SortField> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    std::string_view piece = textfmt::trimSpace(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (piece.starts_with('-')) {
      out.push_back({std::string(piece.substr(1)), std::string(SortDesc)});
    } else if (piece.starts_with('+')) {
      out.push_back({std::string(piece.substr(1)), std::string(SortAsc)});
    } else {
      out.push_back({std::string(piece), std::string(SortAsc)});
    }
    // Tested after the push, so "a," yields "a" and then an empty name.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace qs::search
