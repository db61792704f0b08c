#pragma once

// What the control-plane migration files share: their registration under a
// fixed name with the role gate, field settings in their JSON form, and the
// create-if-absent and delete-when-found steps.

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <span>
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
inline qs::Result<bool> ensureFields(Collection& c, std::span<const FieldSpec> fields) {
  bool added = false;
  for (const auto& [name, settings] : fields) {
    QS_ASSIGN_OR_RETURN(bool one, control::ensureField(c, name, settings));
    added = added || one;
  }
  return added;
}
inline qs::Result<bool> ensureFields(Collection& c, std::initializer_list<FieldSpec> fields) {
  return ensureFields(c, std::span(fields.begin(), fields.size()));
}

// Creates the base collection when the lookup finds none (a failed lookup
// counts as absent); `shape` adds its indexes and rules.
//
// A record table of the name that no collection owns is taken over with
// its rows: reverting every migration drops the collections table, while
// the steps that keep their collection on the way down leave their tables
// behind. `later` holds the fields that later steps add to the collection;
// each one whose column the kept table has is a field from the start, as
// it was when the table lost its collection, and the later step finds it
// there. A column that neither list names refuses the take-over.
inline qs::Status createIfAbsent(App& app, std::string_view name, std::initializer_list<FieldSpec> fields,
                                 const std::function<void(Collection&)>& shape = nullptr,
                                 std::initializer_list<std::span<const FieldSpec>> later = {}) {
  if (control::findCollectionOrNull(app, name)) return qs::ok();
  auto c = qs::core::NewBaseCollection(std::string(name));
  QS_TRY(ensureFields(*c, fields));
  if (later.size() > 0 && app.HasTable(c->Name)) {
    QS_ASSIGN_OR_RETURN(auto columns, app.TableColumns(c->Name));
    for (auto step : later) {
      for (const auto& [field, settings] : step) {
        if (std::find(columns.begin(), columns.end(), field) == columns.end()) continue;
        QS_TRY(control::ensureField(*c, field, settings));
      }
    }
  }
  if (shape) shape(*c);
  c->AdoptExistingTable(true);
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
