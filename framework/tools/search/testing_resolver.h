#pragma once

// Test support: a field resolver over one table `items` aliased "r" whose
// column "tags" holds a JSON array (several values per row), and a way to
// read rendered SQL with its drawn names replaced by stable ones.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/search/field_resolver.h"

namespace qs::search::testing {

// title, n, a, b, lon, lat, created: plain columns of r; json: a JSON value
// (null fallback disabled); tags: one value per array element, joined with
// json_each for the any-of forms and with a multi-match sub-query for the
// every-value forms. Anything else fails with "failed to resolve field ...".
class ItemsResolver final : public FieldResolver {
 public:
  qs::Result<ResolverResult> Resolve(std::string_view field) override {
    static const std::set<std::string, std::less<>> kColumns{"id", "title", "n", "a", "b", "lon", "lat", "created"};
    ResolverResult r;
    if (kColumns.contains(field)) {
      r.Identifier = "[[r." + std::string(field) + "]]";
      return r;
    }
    if (field == "json") {
      r.Identifier = "JSON_EXTRACT([[r.meta]], '$.a')";
      r.NullFallback = NullFallbackPreference::Disabled;
      return r;
    }
    if (field == "tags") {
      joinTags_ = true;
      r.Identifier = "[[r_tags_je.value]]";
      auto sub = std::make_shared<MultiMatchSubquery>();
      sub->TargetTableAlias = "r";
      sub->FromTableName = "items";
      sub->FromTableAlias = "__mm_r";
      sub->ValueIdentifier = "[[__mm_r_je.value]]";
      sub->Joins.push_back(Join{"json_each([[__mm_r.tags]])", "__mm_r_je", nullptr});
      r.MultiMatchSubQuery = std::move(sub);
      return r;
    }
    return fail("failed to resolve field \"" + std::string(field) + "\"");
  }

  Status UpdateQuery(sqldb::SelectQuery& query) override {
    if (joinTags_) {
      query.LeftJoin("json_each([[r.tags]]) r_tags_je", nullptr);
      query.Distinct(true);
    }
    return ok();
  }

 private:
  bool joinTags_ = false;
};

struct Rendered {
  std::string sql;                   // drawn names replaced: {:p1}, __sm1, __ml1, __mr1 ...
  std::vector<sqldb::Value> values;  // the bound values in order of first use
};

// Replaces every drawn name (prefix + 8 letters or digits) by prefix + a
// number counted per prefix in order of appearance.
inline Rendered render(const sqldb::ExprPtr& expr) {
  sqldb::Params params;
  const std::string sql = expr ? expr->build(params) : std::string();
  Rendered out;
  std::map<std::string, std::string> renamed;
  std::map<std::string, int> counters;
  auto isAlnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  size_t i = 0;
  while (i < sql.size()) {
    bool replaced = false;
    for (std::string_view prefix : {"{:t", "__sm", "__ml", "__mr"}) {
      if (sql.compare(i, prefix.size(), prefix) != 0 || i + prefix.size() + 8 > sql.size()) continue;
      const std::string drawn =
          sql.substr(i + prefix.size() - (prefix[0] == '{' ? 1 : 0), 8 + (prefix[0] == '{' ? 1 : 0));
      bool ok = true;
      for (size_t k = 0; k < 8; ++k) ok = ok && isAlnum(sql[i + prefix.size() + k]);
      if (!ok) continue;
      const bool param = prefix[0] == '{';
      auto [it, inserted] = renamed.try_emplace(drawn);
      if (inserted) {
        it->second = (param ? std::string("p") : std::string(prefix)) + std::to_string(++counters[std::string(prefix)]);
        if (param) out.values.push_back(params.at(drawn));
      }
      out.sql += (param ? "{:" : "") + it->second;
      i += prefix.size() + 8;
      replaced = true;
      break;
    }
    if (!replaced) out.sql += sql[i++];
  }
  return out;
}

}  // namespace qs::search::testing
