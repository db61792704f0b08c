#pragma once

// The seam between the filter compiler and what a filter's identifiers
// mean: a FieldResolver gives the SQL of one identifier and later adds to a
// query what the resolved identifiers need (joins, distinctness).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/sqldb/value.h"

namespace qs::search {

// How "=" and "!=" treat NULL against the empty value.
enum class NullFallbackPreference {
  // NULL and "" count as equal; operands known to be non-empty are compared
  // directly.
  Auto = 0,
  // IS / IS NOT only (JSON values, computed numbers).
  Disabled = 1,
  // Never taken as known to be non-empty.
  Enforced = 2,
};

struct Join {
  std::string TableName;
  std::string TableAlias;
  sqldb::ExprPtr On;  // none: a join without condition
};

// Selects every value of a multi-valued operand for one row of the main
// table, as the column [[multiMatchValue]].
struct MultiMatchSubquery {
  std::string TargetTableAlias;  // the main table's alias in the outer query
  std::string FromTableName;
  std::string FromTableAlias;
  std::string ValueIdentifier;  // SQL of the value column
  std::vector<Join> Joins;
  sqldb::Params Params;
  // Conditions a row must meet to count as a value at all (ANDed to the
  // WHERE clause): a value its reader may not see is no value of the
  // operand.
  std::vector<sqldb::ExprPtr> Where;

  // Whether the three table names are set; an incomplete sub-query builds
  // to "0=1" and the conditions over it match nothing.
  [[nodiscard]] bool complete() const;
  // The SELECT text in builder notation; its parameters (and those of the
  // joins' conditions) are added to `params` when given.
  [[nodiscard]] std::string Build(sqldb::Params* params) const;
};

struct ResolverResult {
  // The operand's SQL: a quoted column ([[alias.column]]), an expression, a
  // bound parameter ({:name}) or a keyword such as NULL.
  std::string Identifier;
  NullFallbackPreference NullFallback = NullFallbackPreference::Auto;
  // The bound parameters that Identifier refers to.
  sqldb::Params Params;
  // Present when the operand can hold several values per row.
  std::shared_ptr<const MultiMatchSubquery> MultiMatchSubQuery;
  // Applied to every comparison the operand takes part in, after it is built.
  std::function<sqldb::ExprPtr(sqldb::ExprPtr)> AfterBuild;
  // What a sort orders by when that differs from Identifier: a value the
  // reader may not see sorts as NULL, as AfterBuild keeps it from matching.
  // It may refer to SortParams.
  std::string SortIdentifier;
  sqldb::Params SortParams;
};

class FieldResolver {
 public:
  virtual ~FieldResolver() = default;
  // The SQL of one identifier of a filter. A result with an empty
  // Identifier counts as a failure.
  [[nodiscard]] virtual qs::Result<ResolverResult> Resolve(std::string_view field) = 0;
  // Adds to `query` what the identifiers resolved so far need; called after
  // every expression that used the resolver has been built.
  [[nodiscard]] virtual Status UpdateQuery(sqldb::SelectQuery& query) = 0;
};

// "LEFT JOIN <table> <alias> ON <condition>" for each join, blank
// separated, the conditions' parameters added to `params`.
[[nodiscard]] std::string buildLeftJoins(const std::vector<Join>& joins, sqldb::Params& params);

// A table or column name for SQL text: names holding the builder's markers
// ("{{", "[[") or a parenthesis are expressions and stay as they are; plain
// names are backquoted per dotted part.
[[nodiscard]] std::string quoteTableName(std::string_view name);
[[nodiscard]] std::string quoteColumnName(std::string_view name);

}  // namespace qs::search
