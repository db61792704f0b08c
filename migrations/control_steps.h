#pragma once

// What the control-plane migration files share: their registration under a
// fixed name with the role gate, field settings in their JSON form, and the
// create-if-absent and delete-when-found steps.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "framework/core/app.h"
#include "framework/core/collection.h"
#include "framework/migrations/migrations.h"
#include "internal/control/schema_steps.h"

namespace tavix::migrations {

using qs::core::App;
using qs::core::Collection;
using qs::core::CollectionPtr;
using Step = std::function<qs::Status(App&)>;

// Field settings (the members of a field's JSON object besides its name).
inline constexpr std::string_view kText = R"("type":"text")";
inline constexpr std::string_view kTextReq = R"("type":"text","required":true)";
inline constexpr std::string_view kTextHidden = R"("type":"text","hidden":true)";
inline constexpr std::string_view kBool = R"("type":"bool")";
inline constexpr std::string_view kInt = R"("type":"number","onlyInt":true)";
inline constexpr std::string_view kIntMin0 = R"("type":"number","onlyInt":true,"min":0)";
inline constexpr std::string_view kDate = R"("type":"date")";
inline constexpr std::string_view kJSON = R"("type":"json")";
inline constexpr std::string_view kCreated = R"("type":"autodate","onCreate":true)";
inline constexpr std::string_view kUpdated = R"("type":"autodate","onCreate":true,"onUpdate":true)";

using FieldSpec = std::pair<std::string_view, std::string_view>;

// Registers a migration whose steps act only in the control role; a step
// that does not act succeeds and the migration is journaled all the same.
inline bool registerControlMigration(const char* name, Step up, Step down = nullptr) {
  auto gate = [](Step step) -> qs::core::MigrationFunc {
    return [step = std::move(step)](App& app) -> qs::Status {
      if (!control::controlRole() || !step) return qs::ok();
      return step(app);
    };
  };
  return qs::migrations::Register(gate(std::move(up)), gate(std::move(down)), name).has_value();
}

// Adds each missing field in order; returns whether any was added.
inline qs::Result<bool> ensureFields(Collection& c, std::initializer_list<FieldSpec> fields) {
  bool added = false;
  for (const auto& [name, settings] : fields) {
    QS_ASSIGN_OR_RETURN(bool one, control::ensureField(c, name, settings));
    added = added || one;
  }
  return added;
}

// Creates the base collection when the lookup finds none (a failed lookup
// counts as absent); `shape` adds its indexes and rules.
inline qs::Status createIfAbsent(App& app, std::string_view name, std::initializer_list<FieldSpec> fields,
                                 const std::function<void(Collection&)>& shape = nullptr) {
  if (control::findCollectionOrNull(app, name)) return qs::ok();
  auto c = qs::core::NewBaseCollection(std::string(name));
  QS_TRY(ensureFields(*c, fields));
  if (shape) shape(*c);
  return app.Save(c);
}

// Deletes each named collection that the lookup finds, in order.
inline qs::Status deleteWhenFound(App& app, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (auto c = control::findCollectionOrNull(app, name)) QS_TRY(app.Delete(c));
  }
  return qs::ok();
}

// The collection that a step needs; its absence is the step's error.
inline qs::Result<CollectionPtr> mustFind(App& app, std::string_view name) { return app.FindCollectionByNameOrId(name); }

}  // namespace tavix::migrations
