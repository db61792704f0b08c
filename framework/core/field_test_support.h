#pragma once

// Fixtures for the field tests: collections built by hand, records of
// them, the rule error of a failed check, an app without databases for
// checks that need none, and a bootstrapped app whose `_collections` rows
// and record tables are written with plain SQL.

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/core/base_app.h"
#include "framework/core/collection.h"
#include "framework/core/collection_test_support.h"
#include "framework/core/core_test_models.h"
#include "framework/core/record.h"
#include "framework/tools/validation/validation.h"

namespace qs::core::testing {

inline CollectionPtr makeCollection(std::vector<FieldPtr> fields, std::string name = "demo",
                                    std::string id = "demo_id", std::string type = "base") {
  auto c = std::make_shared<Collection>();
  c->Name = std::move(name);
  c->Id = std::move(id);
  c->Type = std::move(type);
  for (const auto& f : fields) c->Fields.Add(f);
  return c;
}

// The rule error of a failed check ("" code for success; "<other>: text"
// for an error that carries no rule).
struct Outcome {
  std::string code;
  std::string text;
  Any::Map params;
};

// A list value of texts.
inline Any texts(std::initializer_list<const char*> items) {
  Any::List out;
  for (const char* s : items) out.emplace_back(s);
  return Any(std::move(out));
}

inline Outcome outcome(const Status& st) {
  if (st) return {};
  if (const auto* rule = validation::asRuleError(st.error())) {
    return {rule->code(), rule->text(), rule->params()};
  }
  return {"<other>", st.error().message(), {}};
}

inline Outcome outcome(const std::optional<Error>& err) {
  if (!err) return {};
  return outcome(Status(std::unexpected(*err)));
}

// The code under each settings key ("" when the check passed), nested maps
// written "key.index".
inline std::map<std::string, std::string> settingsCodes(const Status& st) {
  std::map<std::string, std::string> out;
  if (st) return out;
  std::function<void(const Error&, const std::string&)> walk = [&](const Error& err, const std::string& path) {
    if (const auto* map = err.detail() ? dynamic_cast<const validation::Errors*>(err.detail()) : nullptr) {
      for (const auto& [key, item] : map->items()) walk(item, path.empty() ? key : path + "." + key);
      return;
    }
    const auto* rule = validation::asRuleError(err);
    out[path] = rule ? rule->code() : "<other>: " + err.message();
  };
  walk(st.error(), "");
  return out;
}

// An app that is never bootstrapped: enough for checks that touch no
// database.
class NoDBAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BaseAppConfig config;
    config.DataDir = dir.path() + "/data";
    app = BaseApp::New(config);
  }

  TempDir dir;
  std::shared_ptr<BaseApp> app;
  Context ctx;
};

// A bootstrapped app with the `_collections` table, written with plain SQL.
class FieldsAppTest : public CollectionsAppTest {
 protected:
  void exec(const std::string& sql) {
    auto db = app->DB();
    ASSERT_TRUE(db);
    auto r = (*db)->NewQuery(sql).Execute();
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  // Puts the collection's row into `_collections` and reloads the cache.
  void storeCollection(const Collection& c) {
    auto fields = c.Fields.MarshalJSON();
    ASSERT_TRUE(fields) << fields.error().message();
    auto db = app->DB();
    ASSERT_TRUE(db);
    auto r = (*db)->NewQuery(
                      "INSERT INTO _collections (id, system, type, name, fields, indexes, options, created, updated) "
                      "VALUES ({:id}, {:system}, {:type}, {:name}, {:fields}, '[]', '{}', '', '')")
                 .Bind({{"id", c.Id}, {"system", c.System}, {"type", c.Type}, {"name", c.Name}, {"fields", *fields}})
                 .Execute();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(app->ReloadCachedCollections());
  }

  Context ctx;
};

}  // namespace qs::core::testing
