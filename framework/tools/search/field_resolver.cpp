#include "framework/tools/search/field_resolver.h"

#include "framework/tools/sqldb/query.h"

namespace qs::search {
namespace {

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

bool MultiMatchSubquery::complete() const {
  return !TargetTableAlias.empty() && !FromTableName.empty() && !FromTableAlias.empty();
}

std::string MultiMatchSubquery::Build(sqldb::Params* params) const {
  if (!complete()) return "0=1";
  sqldb::Params scratch;
  sqldb::Params& into = params ? *params : scratch;
  for (const auto& [name, value] : Params) into.insert_or_assign(name, value);

  std::string joins;
  for (const Join& join : Joins) {
    if (!joins.empty()) joins += ' ';
    joins += "LEFT JOIN " + quoteTableName(join.TableName) + " " + quoteTableName(join.TableAlias);
    if (join.On) {
      std::string on = join.On->build(into);
      if (!on.empty()) joins += " ON " + on;
    }
  }
  return "SELECT " + quoteColumnName(ValueIdentifier) + " as [[multiMatchValue]] FROM " +
         quoteTableName(FromTableName) + " " + quoteTableName(FromTableAlias) + " " + joins + " WHERE " +
         quoteColumnName(FromTableAlias + ".id") + " = " + quoteColumnName(TargetTableAlias + ".id");
}

}  // namespace qs::search
