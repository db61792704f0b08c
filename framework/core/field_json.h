#pragma once

// The "json" field: any JSON value, kept as its text.

#include <cstdint>
#include <string>

#include "framework/core/field_base.h"

namespace qs::core {

inline constexpr std::string_view kFieldTypeJSON = "json";
inline constexpr int64_t kDefaultJSONFieldMaxSize = 1 << 20;

class JSONField final : public FieldBase, public MaxBodySizeCalculator {
 public:
  std::string Help;
  int64_t MaxSize = 0;  // bytes; 0 or less = 1 MiB
  bool Required = false;

  [[nodiscard]] std::string ColumnType(App& app) const override;
  // A text that is not JSON starting with a quote, "-", a digit, "[" or
  // "{" (nor null, true or false) is taken as a JSON string; "" gives the
  // empty JSON string. Other values are written as JSON.
  [[nodiscard]] Result<Any> PrepareValue(const Record& record, const Any& raw) const override;
  [[nodiscard]] std::string_view Type() const override { return kFieldTypeJSON; }
  [[nodiscard]] Status ValidateSettings(const Context& ctx, App& app, const Collection& collection) const override;
  [[nodiscard]] Status ValidateValue(const Context& ctx, App& app, const Record& record) const override;
  [[nodiscard]] Any::Map SettingsMap() const override;
  [[nodiscard]] Status LoadSettings(const Any::Map& object) override;
  [[nodiscard]] FieldPtr Clone() const override;
  [[nodiscard]] const MaxBodySizeCalculator* AsMaxBodySizeCalculator() const override { return this; }

  [[nodiscard]] int64_t CalculateMaxBodySize() const override;
};

}  // namespace qs::core
