#pragma once

// Helpers for the collection tests: validation errors flattened to
// "key.key" -> code, and an app whose `_collections` table can be filled
// with stored collections.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "framework/core/collection.h"
#include "framework/core/core_test_support.h"
#include "framework/migrations/initial_schema.h"
#include "framework/tools/sqldb/value.h"
#include "framework/tools/validation/validation.h"

namespace qs::core::testing {

// Every rule error under its dotted key path; other errors as "error: ...".
inline void flattenErrors(const Error& err, const std::string& path, std::map<std::string, std::string>& out) {
  if (const auto* map = err.detail() ? dynamic_cast<const validation::Errors*>(err.detail()) : nullptr) {
    for (const auto& [key, item] : map->items()) flattenErrors(item, path.empty() ? key : path + "." + key, out);
    return;
  }
  if (const auto* rule = validation::asRuleError(err)) {
    out[path] = rule->code();
  } else {
    out[path] = "error: " + err.message();
  }
}

inline std::map<std::string, std::string> errorCodes(const Status& st) {
  std::map<std::string, std::string> out;
  if (!st) flattenErrors(st.error(), "", out);
  return out;
}

// The rule error at a dotted path, or null.
inline const validation::RuleError* ruleErrorAt(const Error& err, std::string_view path) {
  const Error* at = &err;
  while (!path.empty()) {
    const size_t dot = path.find('.');
    const std::string_view key = path.substr(0, dot);
    const auto* map = at->detail() ? dynamic_cast<const validation::Errors*>(at->detail()) : nullptr;
    if (!map) return nullptr;
    at = map->find(key);
    if (!at) return nullptr;
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return validation::asRuleError(*at);
}

// A bootstrapped app with the `_collections` table.
class CollectionsAppTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    if (!app->HasTable("_collections")) {
      ASSERT_TRUE(migrations::createCollectionsTable(*app));
    }
  }

  // Writes the collection's stored row with a plain INSERT (no hooks).
  void store(Collection& c) {
    auto row = c.DBExport(*app);
    ASSERT_TRUE(row) << row.error().message();
    sqldb::Params params;
    for (const auto& [key, value] : *row) params.emplace(key, sqldb::fromAny(value));
    auto db = app->DB();
    ASSERT_TRUE(db);
    auto inserted = (*db)->Insert("_collections", params).Execute();
    ASSERT_TRUE(inserted) << inserted.error().message();
    ASSERT_TRUE(app->ReloadCachedCollections());
  }

  // The stored state of a collection, freshly loaded.
  CollectionPtr load(std::string_view nameOrId) {
    auto c = app->FindCollectionByNameOrId(nameOrId);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  // Stores the collection and hands back its loaded form.
  CollectionPtr storeAndLoad(Collection& c) {
    store(c);
    return load(c.Id);
  }
};

}  // namespace qs::core::testing
