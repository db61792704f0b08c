#pragma once

// The names a caller lists in a select, FROM, GROUP BY, ORDER BY or index
// column list, written into builder notation.
//
// A term made only of plain names (letters, digits, "_", "$", ".", a final
// "*", other UTF-8) is quoted: "name" -> [[name]], "t.name" -> `t`.`name`,
// "t.*" -> `t`.*, and an alias after a name ("name alias", "name AS
// alias") is quoted as well. A term holding anything else (parentheses,
// quotes, brackets, operators, numbers, more words) is an expression and is
// written as it is.

#include <string>
#include <string_view>

namespace qs::sqldb {

// The blanks that separate words of a term (C's isspace in the C locale).
[[nodiscard]] constexpr bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A select-list entry: "*", "name", "t.*", "name [AS] alias", expression.
[[nodiscard]] std::string selectTerm(std::string_view term);
// A FROM or JOIN entry: "table", "table [AS] alias", expression.
[[nodiscard]] std::string tableTerm(std::string_view term);
// An ORDER BY or index entry: "name", "name ASC|DESC", expression.
[[nodiscard]] std::string orderTerm(std::string_view term);
// A GROUP BY entry: "name", expression.
[[nodiscard]] std::string groupTerm(std::string_view term);

}  // namespace qs::sqldb
