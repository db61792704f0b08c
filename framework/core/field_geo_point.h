#pragma once

// The "geoPoint" field: a longitude/latitude pair.

#include <string>

#include "framework/core/field_base.h"

namespace qs::core {

inline constexpr std::string_view kFieldTypeGeoPoint = "geoPoint";

class GeoPointField final : public FieldBase {
 public:
  std::string Help;
  bool Required = false;  // (0, 0) counts as blank

  [[nodiscard]] std::string ColumnType(App& app) const override;
  // Fails with the point's scan error (the record then keeps (0, 0)).
  [[nodiscard]] Result<Any> PrepareValue(const Record& record, const Any& raw) const override;
  [[nodiscard]] std::string_view Type() const override { return kFieldTypeGeoPoint; }
  [[nodiscard]] Status ValidateSettings(const Context& ctx, App& app, const Collection& collection) const override;
  [[nodiscard]] Status ValidateValue(const Context& ctx, App& app, const Record& record) const override;
  [[nodiscard]] Any::Map SettingsMap() const override;
  [[nodiscard]] Status LoadSettings(const Any::Map& object) override;
  [[nodiscard]] FieldPtr Clone() const override;
};

}  // namespace qs::core
