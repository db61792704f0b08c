/*
 * Declares a field whose stored shape depends on one setting, MaxSelect. Above 1, the field holds
 * a list in a JSON column; otherwise it holds a single text. Column type, value preparation,
 * modifiers and the driver value all ask IsMultiple, so they agree on the shape.
 */
#pragma once

// The "select" field: one or several texts chosen from a fixed list.

#include <cstdint>
#include <string>
#include <vector>

#include "framework/core/field_base.h"

namespace qs::core {

inline constexpr std::string_view kFieldTypeSelect = "select";

class SelectField final : public FieldBase, public DriverValuer, public MultiValuer, public SetterFinder {
 public:
  std::string Help;
  std::vector<std::string> Values;  // compared exactly
  int64_t MaxSelect = 0;            // 0 and 1: one value
  bool Required = false;

  [[nodiscard]] std::string ColumnType(App& app) const override;
  [[nodiscard]] Result<Any> PrepareValue(const Record& record, const Any& raw) const override;
  [[nodiscard]] std::string_view Type() const override { return kFieldTypeSelect; }
  [[nodiscard]] Status ValidateSettings(const Context& ctx, App& app, const Collection& collection) const override;
  [[nodiscard]] Status ValidateValue(const Context& ctx, App& app, const Record& record) const override;
  [[nodiscard]] Any::Map SettingsMap() const override;
  [[nodiscard]] Status LoadSettings(const Any::Map& object) override;
  [[nodiscard]] FieldPtr Clone() const override;
  // These three overrides hand out the field as the interface it implements, so a caller holding a
  // FieldBase can reach it without a cast.
  [[nodiscard]] const DriverValuer* AsDriverValuer() const override { return this; }
  [[nodiscard]] const MultiValuer* AsMultiValuer() const override { return this; }
  [[nodiscard]] const SetterFinder* AsSetterFinder() const override { return this; }

  // Raising MaxSelect from 1 to 2 changes the column type as well as the value shape.
  [[nodiscard]] bool IsMultiple() const override { return MaxSelect > 1; }
  [[nodiscard]] Result<Any> DriverValue(const Record& record) const override;
  [[nodiscard]] SetterFunc FindSetter(std::string_view key) const override;
};

}  // namespace qs::core
