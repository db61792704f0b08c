#pragma once

// Conditions for WHERE, HAVING and JOIN ... ON, built into SQL text with
// named parameters. Values never enter the SQL text: each one becomes a
// generated parameter ("{:p0}", "{:p1}", ... numbered by the size of the
// parameter map it is built into, so names never collide within a query).

#include <memory>
#include <string>
#include <vector>

#include "framework/tools/sqldb/value.h"

namespace qs::sqldb {

class Expression {
 public:
  virtual ~Expression() = default;
  // The SQL of the condition; its values are added to `params`. Empty text
  // means "no condition".
  [[nodiscard]] virtual std::string build(Params& params) const = 0;
};

using ExprPtr = std::shared_ptr<const Expression>;

// Raw SQL with its own named parameters, e.g.
// NewExp("[[created]] <= {:date}", {{"date", "2024-..."}}).
[[nodiscard]] ExprPtr NewExp(std::string sql, Params params = {});

// column = value for each entry, joined by AND, in column order; a NULL value
// gives "column IS NULL". Columns are quoted as column names.
[[nodiscard]] ExprPtr HashExp(std::vector<std::pair<std::string, Value>> columns);

// The non-empty members joined by AND / OR, each in parentheses when there
// is more than one.
[[nodiscard]] ExprPtr And(std::vector<ExprPtr> exprs);
[[nodiscard]] ExprPtr Or(std::vector<ExprPtr> exprs);
// NOT (expr); empty when expr is empty.
[[nodiscard]] ExprPtr Not(ExprPtr expr);
// (expr); empty when expr is empty.
[[nodiscard]] ExprPtr Enclose(ExprPtr expr);

// column IN (values...); an empty list gives "0=1". NotIn: "column NOT IN
// (...)"; an empty list gives no condition.
[[nodiscard]] ExprPtr In(std::string column, std::vector<Value> values);
[[nodiscard]] ExprPtr NotIn(std::string column, std::vector<Value> values);

// column LIKE value with "%" added on both sides unless told otherwise;
// the value's "%", "_" and "\" are escaped with "\" (ESCAPE '\').
[[nodiscard]] ExprPtr Like(std::string column, std::string value, bool matchLeft = true,
                           bool matchRight = true);

}  // namespace qs::sqldb
