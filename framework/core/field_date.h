#pragma once

// The "date" field: one instant, optionally within bounds.

#include <string>

#include "framework/core/field_base.h"
#include "framework/tools/types/date_time.h"

namespace qs::core {

inline constexpr std::string_view kFieldTypeDate = "date";

class DateField final : public FieldBase {
 public:
  std::string Help;
  types::DateTime Min;  // zero: no lower bound
  types::DateTime Max;  // zero: no upper bound
  bool Required = false;

  [[nodiscard]] std::string ColumnType(App& app) const override;
  [[nodiscard]] Result<Any> PrepareValue(const Record& record, const Any& raw) const override;
  [[nodiscard]] std::string_view Type() const override { return kFieldTypeDate; }
  [[nodiscard]] Status ValidateSettings(const Context& ctx, App& app, const Collection& collection) const override;
  [[nodiscard]] Status ValidateValue(const Context& ctx, App& app, const Record& record) const override;
  [[nodiscard]] Any::Map SettingsMap() const override;
  [[nodiscard]] Status LoadSettings(const Any::Map& object) override;
  [[nodiscard]] FieldPtr Clone() const override;
};

// A raw value scanned into a DateTime (the zero value when unreadable),
// as a dynamic value: the record value of the date and autodate fields.
[[nodiscard]] Any dateTimeValue(const Any& raw);

}  // namespace qs::core
