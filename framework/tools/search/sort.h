#pragma once

// Sort fields of list queries: "-created,+title, name" gives created DESC,
// title ASC and name ASC.

#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/search/field_resolver.h"

namespace qs::search {

inline constexpr std::string_view SortAsc = "ASC";
inline constexpr std::string_view SortDesc = "DESC";

// A sort name whose path can reach several values for one row (a multiple
// relation, a back relation, ":each"): no order of the rows follows from
// it, so it is refused rather than run.
inline constexpr Sentinel ErrMultiValuedSort{"the field can hold several values for one row and has no order"};

struct SortField {
  std::string Name;       // JSON key "name"
  std::string Direction;  // JSON key "direction": "ASC" or "DESC"

  // The ORDER BY entry: "RANDOM()" for "@random", "[[_rowid_]] <dir>" for
  // "@rowid", else the resolved column or expression and the direction. A
  // name that resolves to a value (bound parameters), to nothing or to
  // NULL fails with "invalid sort field <name>"; a direction other than
  // ASC and DESC (in any letter case) fails too, so nothing but the
  // resolver's SQL reaches the statement. A name whose result can hold
  // several values fails with ErrMultiValuedSort. A result with a
  // SortIdentifier is ordered by that; its SortParams are added to
  // `params`, and without `params` such a name fails too.
  [[nodiscard]] qs::Result<std::string> BuildExpr(FieldResolver& resolver, sqldb::Params* params = nullptr) const;

  friend bool operator==(const SortField&, const SortField&) = default;
};

// Splits on ","; each piece is trimmed; a leading "-" means DESC, a
// leading "+" (or none) ASC. An empty piece gives a field with an empty
// name, which BuildExpr refuses.
[[nodiscard]] std::vector<SortField> ParseSortFromString(std::string_view text);

}  // namespace qs::search
