#pragma once

// The "number" field: one 64-bit floating-point number, optionally whole
// and within bounds. Its setters also take "name+" (add) and "name-"
// (subtract).

#include <optional>
#include <string>

#include "framework/core/field_base.h"

namespace qs::core {

inline constexpr std::string_view kFieldTypeNumber = "number";

class NumberField final : public FieldBase, public SetterFinder {
 public:
  std::string Help;
  std::optional<double> Min;  // none: no lower bound
  std::optional<double> Max;  // none: no upper bound
  bool OnlyInt = false;
  bool Required = false;

  [[nodiscard]] std::string ColumnType(App& app) const override;
  [[nodiscard]] Result<Any> PrepareValue(const Record& record, const Any& raw) const override;
  [[nodiscard]] std::string_view Type() const override { return kFieldTypeNumber; }
  [[nodiscard]] Status ValidateSettings(const Context& ctx, App& app, const Collection& collection) const override;
  [[nodiscard]] Status ValidateValue(const Context& ctx, App& app, const Record& record) const override;
  [[nodiscard]] Any::Map SettingsMap() const override;
  [[nodiscard]] Status LoadSettings(const Any::Map& object) override;
  [[nodiscard]] FieldPtr Clone() const override;
  [[nodiscard]] const SetterFinder* AsSetterFinder() const override { return this; }

  [[nodiscard]] SetterFunc FindSetter(std::string_view key) const override;

  // The settings rule of "min" and "max": with OnlyInt set, a number that
  // is not whole, or lies beyond the 64-bit integer range, fails with
  // "validation_only_int_constraint" (saying which); null and values of
  // other kinds pass.
  [[nodiscard]] std::optional<Error> checkOnlyInt(const Any& value) const;
};

}  // namespace qs::core
