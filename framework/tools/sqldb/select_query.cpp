/*
 * Collects the parts of a SELECT through chained setters and turns them into a Query. Setters such
 * as Where replace what was set before, while the And and Or forms extend it, and no SQL is
 * written until Build, which goes through BuildWithPrefix. There the conditions add their values
 * to a copy of the bound parameters while buildSQL writes the clauses; the builder then makes the
 * Query and the hooks get it last. Building leaves the select as it was, so it can be built again.
 */
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/sql_terms.h"

namespace qs::sqldb {
namespace {

template <class F>
std::string joinTerms(const std::vector<std::string>& terms, F&& each) {
  std::string out;
  for (const auto& t : terms) {
    if (!out.empty()) out += ", ";
    out += each(t);
  }
  return out;
}

// Null means no condition on either side: the other one is returned unwrapped. With both present
// the old tree becomes the first operand, so a, then AND b, then OR c gives ((a) AND (b)) OR (c).
ExprPtr combine(ExprPtr current, ExprPtr e, ExprPtr (*op)(std::vector<ExprPtr>)) {
  if (!current) return e;
  if (!e) return current;
  return op({std::move(current), std::move(e)});
}

void append(std::vector<std::string>& to, std::vector<std::string> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

// Only a pointer to the builder is kept, so the builder must still exist when the select is built.
SelectQuery::SelectQuery(Builder& builder, std::vector<std::string> columns)
    : builder_(&builder), select_(std::move(columns)) {}

SelectQuery& SelectQuery::Select(std::vector<std::string> columns) {
  select_ = std::move(columns);
  return *this;
}

SelectQuery& SelectQuery::AndSelect(std::vector<std::string> columns) {
  append(select_, std::move(columns));
  return *this;
}

SelectQuery& SelectQuery::Distinct(bool v) {
  distinct_ = v;
  return *this;
}

SelectQuery& SelectQuery::From(std::vector<std::string> tables) {
  from_ = std::move(tables);
  return *this;
}

SelectQuery& SelectQuery::Join(std::string kind, std::string table, ExprPtr on) {
  joins_.push_back(JoinClause{std::move(kind), std::move(table), std::move(on)});
  return *this;
}

// Drops the whole earlier condition, including parts added by AndWhere or OrWhere; null removes
// the clause.
SelectQuery& SelectQuery::Where(ExprPtr e) {
  where_ = std::move(e);
  return *this;
}

SelectQuery& SelectQuery::AndWhere(ExprPtr e) {
  where_ = combine(std::move(where_), std::move(e), &And);
  return *this;
}

SelectQuery& SelectQuery::OrWhere(ExprPtr e) {
  where_ = combine(std::move(where_), std::move(e), &Or);
  return *this;
}

SelectQuery& SelectQuery::GroupBy(std::vector<std::string> columns) {
  groupBy_ = std::move(columns);
  return *this;
}

SelectQuery& SelectQuery::AndGroupBy(std::vector<std::string> columns) {
  append(groupBy_, std::move(columns));
  return *this;
}

SelectQuery& SelectQuery::Having(ExprPtr e) {
  having_ = std::move(e);
  return *this;
}

SelectQuery& SelectQuery::AndHaving(ExprPtr e) {
  having_ = combine(std::move(having_), std::move(e), &And);
  return *this;
}

SelectQuery& SelectQuery::OrderBy(std::vector<std::string> columns) {
  orderBy_ = std::move(columns);
  return *this;
}

SelectQuery& SelectQuery::AndOrderBy(std::vector<std::string> columns) {
  append(orderBy_, std::move(columns));
  return *this;
}

// Zero is a real limit and is written; a negative number means no limit.
SelectQuery& SelectQuery::Limit(int64_t n) {
  limit_ = n;
  return *this;
}

SelectQuery& SelectQuery::Offset(int64_t n) {
  offset_ = n;
  return *this;
}

SelectQuery& SelectQuery::Bind(Params params) {
  params_ = std::move(params);
  return *this;
}

SelectQuery& SelectQuery::AndBind(Params params) {
  for (auto& [name, value] : params) params_.insert_or_assign(name, std::move(value));
  return *this;
}

SelectQuery& SelectQuery::WithBuildHook(std::function<void(Query&)> hook) {
  // An empty std::function would throw when called during a build, so it is not stored.
  if (hook) buildHooks_.push_back(std::move(hook));
  return *this;
}

// `params` must already hold the bound values: conditions pick their generated names around those
// taken, so with p0 bound the first generated name is p1. Joins are built first, then WHERE, then
// HAVING, which fixes the numbering.
std::string SelectQuery::buildSQL(Params& params) const {
  std::string sql = distinct_ ? "SELECT DISTINCT " : "SELECT ";
  sql += select_.empty() ? "*" : joinTerms(select_, selectTerm);
  if (!from_.empty()) {
    sql += " FROM ";
    sql += joinTerms(from_, tableTerm);
  }
  for (const auto& join : joins_) {
    sql += ' ';
    sql += join.kind;
    sql += ' ';
    sql += tableTerm(join.table);
    if (join.on) {
      std::string on = join.on->build(params);
      if (!on.empty()) sql += " ON " + on;
    }
  }
  if (where_) {
    std::string cond = where_->build(params);
    // A condition can be present and still build to nothing, as HashExp({}) does; a bare WHERE
    // would not parse.
    if (!cond.empty()) sql += " WHERE " + cond;
  }
  if (!groupBy_.empty()) {
    sql += " GROUP BY ";
    sql += joinTerms(groupBy_, groupTerm);
  }
  if (having_) {
    std::string cond = having_->build(params);
    if (!cond.empty()) sql += " HAVING " + cond;
  }
  if (!orderBy_.empty()) {
    sql += " ORDER BY ";
    sql += joinTerms(orderBy_, orderTerm);
  }
  if (limit_ >= 0) {
    sql += " LIMIT " + std::to_string(limit_);
  } else if (offset_ > 0) {
    sql += " LIMIT -1";  // SQLite accepts OFFSET only after a LIMIT
  }
  if (offset_ > 0) sql += " OFFSET " + std::to_string(offset_);
  return sql;
}

Query SelectQuery::Build() const { return BuildWithPrefix("", {}); }

Query SelectQuery::BuildWithPrefix(std::string_view prefix, const Params& prefixParams) const {
  Params params = params_;
  std::string sql = buildSQL(params);
  // Every plain build passes here: only a prefixed one pays for the prefix.
  if (!prefix.empty()) {
    std::string prefixed(prefix);
    prefixed.push_back(' ');
    sql.insert(0, prefixed);
  }
  // Runs after buildSQL, so the prefix's value wins where both use one name; prefix names must
  // therefore differ from the select's own and generated ones.
  for (const auto& [name, value] : prefixParams) params.insert_or_assign(name, value);
  Query q = builder_->NewQuery(std::move(sql));
  q.Bind(std::move(params));
  // The hooks run in the order they were added and see the final text and parameters, so what they
  // bind or set comes last.
  for (const auto& hook : buildHooks_) hook(q);
  return q;
}

}  // namespace qs::sqldb
