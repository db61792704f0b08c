#pragma once

// The pieces behind view collections that the view operations share: the
// SELECT identifiers parser, the query normaliser, and the derivation of a
// view's fields from the columns its query selects. Internal to core.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/app.h"
#include "framework/core/collection.h"
#include "framework/core/field.h"
#include "framework/tools/errors/error.h"

namespace qs::core {

// One selected column or one table of a SELECT: the expression (or table
// name) without its outer quoting, and the name it is known by.
struct viewIdentifier {
  std::string original;
  std::string alias;
};

struct viewIdentifiers {
  std::vector<viewIdentifier> columns;
  // The tables of the FROM clause followed by the joined ones.
  std::vector<viewIdentifier> tables;
};

// What one selected column became: the derived field and, when the column
// comes from a collection's table, that collection and the field it copies.
struct viewQueryField {
  FieldPtr field;
  CollectionConstPtr collection;
  FieldPtr original;
};

// The view query trimmed of blanks and ";" at both ends; a text of more
// than one statement is refused.
[[nodiscard]] Result<std::string> normalizeViewSelectQuery(std::string_view query);

// The selected columns and the tables of a SELECT text. It reads the text
// loosely (keywords and the split into terms), enough to map the columns
// of the usual view queries to their tables; the database itself decides
// what the query means.
[[nodiscard]] Result<viewIdentifiers> parseViewIdentifiers(std::string_view selectQuery);

// The fields derived from the query's columns, by column alias.
[[nodiscard]] Result<std::map<std::string, viewQueryField>> parseQueryToFields(App& app, std::string_view selectQuery);

// The result columns of a query, read through a temporary view that is
// dropped again.
[[nodiscard]] Result<std::vector<TableInfoRow>> getQueryTableInfo(App& app, std::string_view selectQuery);

// Creates (or replaces) the view collection's SQL view from its query with
// freshly derived fields, then saves the collection.
[[nodiscard]] Status saveViewCollection(App& app, const CollectionPtr& view, const CollectionConstPtr& old);

}  // namespace qs::core
