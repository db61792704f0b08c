/*
 * Declares the bool field type and its two settings beside the shared ones. Values pass through
 * PrepareValue before ValidateValue judges them.
 */
#pragma once

// The "bool" field.

#include <string>

#include "framework/core/field_base.h"

namespace qs::core {

inline constexpr std::string_view kFieldTypeBool = "bool";

class BoolField final : public FieldBase {
 public:
  // Goes through the common settings check along with the base settings.
  std::string Help;
  bool Required = false;  // a required bool must be true

  // The column defaults to FALSE and is NOT NULL, so a row has a valid bool even when none was
  // given.
  [[nodiscard]] std::string ColumnType(App& app) const override;
  [[nodiscard]] Result<Any> PrepareValue(const Record& record, const Any& raw) const override;
  [[nodiscard]] std::string_view Type() const override { return kFieldTypeBool; }
  [[nodiscard]] Status ValidateSettings(const Context& ctx, App& app, const Collection& collection) const override;
  [[nodiscard]] Status ValidateValue(const Context& ctx, App& app, const Record& record) const override;
  [[nodiscard]] Any::Map SettingsMap() const override;
  [[nodiscard]] Status LoadSettings(const Any::Map& object) override;
  [[nodiscard]] FieldPtr Clone() const override;
};

}  // namespace qs::core
