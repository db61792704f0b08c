/*
 * Writes joins and multi-value sub-queries as SQL text in the query builder's notation. A
 * sub-query sends its own parameters, those of its joins and those of its conditions into a single
 * map, then puts the clauses together around a match on the row's id.
 */
#include "framework/tools/search/field_resolver.h"

#include "framework/tools/sqldb/query.h"

namespace qs::search {
namespace {

// One marker anywhere makes the whole name an expression, so "[[a.b]]" is not quoted a second
// time.
bool isExpression(std::string_view name) {
  return name.find('(') != std::string_view::npos || name.find("{{") != std::string_view::npos ||
         name.find("[[") != std::string_view::npos;
}

}  // namespace

std::string quoteTableName(std::string_view name) {
  return isExpression(name) ? std::string(name) : sqldb::quoteName(name);
}

std::string quoteColumnName(std::string_view name) {
  return isExpression(name) ? std::string(name) : sqldb::quoteName(name);
}

std::string buildLeftJoins(const std::vector<Join>& joins, sqldb::Params& params) {
  std::string out;
  for (const Join& join : joins) {
    if (!out.empty()) out += ' ';
    out += "LEFT JOIN " + quoteTableName(join.TableName) + " " + quoteTableName(join.TableAlias);
    if (join.On) {
      std::string on = join.On->build(params);
      if (!on.empty()) out += " ON " + on;
    }
  }
  return out;
}

bool MultiMatchSubquery::complete() const {
  return !TargetTableAlias.empty() && !FromTableName.empty() && !FromTableAlias.empty();
}

std::string MultiMatchSubquery::Build(sqldb::Params* params) const {
  if (!complete()) return "0=1";
  // Joins and conditions need a map to render into, so a caller without one gets a map that is
  // thrown away.
  sqldb::Params scratch;
  sqldb::Params& into = params ? *params : scratch;
  for (const auto& [name, value] : Params) into.insert_or_assign(name, value);

  const std::string joins = buildLeftJoins(Joins, into);
  std::string where = quoteColumnName(FromTableAlias + ".id") + " = " + quoteColumnName(TargetTableAlias + ".id");
  for (const auto& condition : Where) {
    if (!condition) continue;
    std::string sql = condition->build(into);
    // The parentheses keep an OR inside a condition from loosening the match on the row's id.
    if (!sql.empty()) where += " AND (" + sql + ")";
  }
  return "SELECT " + quoteColumnName(ValueIdentifier) + " as [[multiMatchValue]] FROM " +
         quoteTableName(FromTableName) + " " + quoteTableName(FromTableAlias) + " " + joins + " WHERE " + where;
}

}  // namespace qs::search
