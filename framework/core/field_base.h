#pragma once

// The settings every field type shares, and their accessors. Types derive
// from FieldBase and add their own settings as public members named as in
// their JSON (capitalised).

#include <string>

#include "framework/core/field.h"
#include "framework/core/field_settings.h"

namespace qs::core {

class FieldBase : public Field {
 public:
  std::string Name;
  std::string Id;
  bool System = false;
  bool Hidden = false;
  bool Presentable = false;

  [[nodiscard]] bool GetHidden() const override { return Hidden; }
  [[nodiscard]] std::string GetId() const override { return Id; }
  [[nodiscard]] std::string GetName() const override { return Name; }
  [[nodiscard]] bool GetSystem() const override { return System; }
  void SetHidden(bool hidden) override { Hidden = hidden; }
  void SetId(std::string id) override { Id = std::move(id); }
  void SetName(std::string name) override { Name = std::move(name); }
  void SetSystem(bool system) override { System = system; }

 protected:
  // "name", "id", "system", "hidden" and "presentable".
  void writeBaseSettings(Any::Map& out) const {
    out.insert_or_assign("name", Any(Name));
    out.insert_or_assign("id", Any(Id));
    out.insert_or_assign("system", Any(System));
    out.insert_or_assign("hidden", Any(Hidden));
    out.insert_or_assign("presentable", Any(Presentable));
  }
  [[nodiscard]] Status readBaseSettings(const SettingsReader& in) {
    QS_TRY(in.read("name", Name));
    QS_TRY(in.read("id", Id));
    QS_TRY(in.read("system", System));
    QS_TRY(in.read("hidden", Hidden));
    QS_TRY(in.read("presentable", Presentable));
    return ok();
  }
};

}  // namespace qs::core
