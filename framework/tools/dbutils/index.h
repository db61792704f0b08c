#pragma once

// Index definitions. A collection keeps its indexes as CREATE INDEX
// statements; ParseIndex reads one into an Index and Build writes an Index
// back as a single normalised statement (upper-case keywords, backquoted
// names, one column per line when there are several). Reading never fails:
// a statement that cannot be read gives an Index that is not valid.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qs::json {
class Writer;
}

namespace qs::dbutils {

struct IndexColumn {
  std::string Name{};     // a column name or an expression such as lower(x)
  std::string Collate{};  // a collation name, empty when none
  std::string Sort{};     // "ASC", "DESC" or empty

  bool operator==(const IndexColumn&) const = default;
};

struct Index {
  std::string SchemaName{};  // the part before the dot of a two-part name
  std::string IndexName{};
  std::string TableName{};
  std::string Where{};  // the partial-index condition without WHERE
  std::vector<IndexColumn> Columns{};
  bool Unique = false;
  bool Optional = false;  // IF NOT EXISTS

  bool operator==(const Index&) const = default;

  // A name, a table and at least one column.
  [[nodiscard]] bool IsValid() const;
  // The normalised statement; "" for an index that is not valid.
  [[nodiscard]] std::string Build() const;

  // {"schemaName","indexName","tableName","where","columns":[{"name",
  // "collate","sort"}],"unique","optional"} in that order.
  [[nodiscard]] std::string MarshalJSON() const;
  // The same object, written into a larger document.
  void writeJSON(json::Writer& w) const;
};

// Reads a CREATE INDEX statement (text before "create" is skipped, keywords
// in any letter case, names in backquotes, double quotes, single quotes or
// brackets). A part that cannot be read leaves its members empty. A column
// that is a plain identifier (letters, digits, "_") loses one pair of quotes
// around it; any other column is kept as written, quotes included, so that
// parse, Build and parse again give the same index.
[[nodiscard]] Index ParseIndex(std::string_view createIndexExpr);

// The first of `indexes` that is UNIQUE, has exactly one column and whose
// column name equals `column` without regard to case (Unicode simple case
// folding); validity is not checked. None when there is no such index.
[[nodiscard]] std::optional<Index> FindSingleColumnUniqueIndex(
    const std::vector<std::string>& indexes, std::string_view column);

}  // namespace qs::dbutils
