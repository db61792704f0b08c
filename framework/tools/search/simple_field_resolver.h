#pragma once

// The field resolver of tables whose filterable columns are a fixed list:
// "name" resolves to [[name]], "meta.tags.2.name" to
// JSON_EXTRACT([[meta]], '$.tags[2].name').

#include <string>
#include <vector>

#include "framework/tools/search/field_resolver.h"

namespace qs::search {

class SimpleFieldResolver final : public FieldResolver {
 public:
  // Each entry is a field name, or a regular expression written "^...$"
  // that accepted fields must match.
  explicit SimpleFieldResolver(std::vector<std::string> allowedFields) : allowedFields_(std::move(allowedFields)) {}

  // Fails with "failed to resolve field <field>" for a field not allowed.
  [[nodiscard]] qs::Result<ResolverResult> Resolve(std::string_view field) override;
  // Nothing to add; never fails.
  [[nodiscard]] Status UpdateQuery(sqldb::SelectQuery& query) override;

 private:
  std::vector<std::string> allowedFields_;
};

template <class... Fields>
[[nodiscard]] SimpleFieldResolver NewSimpleFieldResolver(Fields&&... fields) {
  return SimpleFieldResolver(std::vector<std::string>{std::string(std::forward<Fields>(fields))...});
}

}  // namespace qs::search
