#pragma once

// SQL fragments for reading JSON columns and plain identifiers. Column names
// go into the query builder's column placeholder "[[name]]" and stay that
// way in the returned text; the database layer quotes them later.
//
// Nothing that reaches these fragments is trusted: a column must be a plain
// identifier (ASCII letters, digits and "_", optionally "table.column") and
// a JSON path a sequence of ".key" (key of ASCII letters, digits and "_")
// and "[index]" (decimal digits) steps, the first "." optional. Anything else
// is refused with an error, so no quote or other SQL syntax can be smuggled
// into the statement.

#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::dbutils {

// A column name that is not a plain identifier.
inline constexpr Sentinel ErrInvalidColumnName{"invalid column name"};
// A JSON path that is not made of ".key" and "[index]" steps.
inline constexpr Sentinel ErrInvalidJSONPath{"invalid JSON path"};

// The value of `column` at the JSON `path`: a column holding valid JSON is
// read at the path; any other value is read as if it were the only member
// of an object, so an empty path gives the plain value and any other path
// NULL. A path that opens with a key is read after "$.", one that opens
// with "[" or "." right after "$": "items[0].title" and ".items[0].title"
// read the same, "[0]" is the first element, "" the whole value. Fails with
// ErrInvalidColumnName or ErrInvalidJSONPath.
[[nodiscard]] Result<std::string> JSONExtract(std::string_view column, std::string_view path);

// A table-valued json_each() over the elements of the JSON array held by
// `column`, or over the value itself as a single element. Fails with
// ErrInvalidColumnName.
[[nodiscard]] Result<std::string> JSONEach(std::string_view column);

// The number of elements of the JSON array held by `column`; 0 for an empty
// text and NULL, 1 for any other value. Fails with ErrInvalidColumnName.
[[nodiscard]] Result<std::string> JSONArrayLength(std::string_view column);

// The alias of a table or column expression: the last name after " AS " (any
// letter case) or after the last blank, where a name is made of letters,
// digits, "_", "-" and "."; otherwise the identifier unchanged.
// "users AS u" -> "u", "users u" -> "u", "users" -> "users".
[[nodiscard]] std::string AliasOrIdentifier(std::string_view identifier);

}  // namespace qs::dbutils
