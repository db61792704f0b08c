#pragma once

// The "relation" field: the ids of records of one collection. A single
// relation holds one id, a multiple one an ordered list of distinct ids;
// every id must name an existing record.

#include <cstdint>
#include <string>

#include "framework/core/field_base.h"

namespace qs::core {

inline constexpr std::string_view kFieldTypeRelation = "relation";

class RelationField final : public FieldBase, public DriverValuer, public MultiValuer, public SetterFinder {
 public:
  std::string Help;
  std::string CollectionId;
  bool CascadeDelete = false;
  int64_t MinSelect = 0;  // 0: no lower bound
  int64_t MaxSelect = 0;  // 0 and 1: one id
  bool Required = false;

  [[nodiscard]] std::string ColumnType(App& app) const override;
  [[nodiscard]] Result<Any> PrepareValue(const Record& record, const Any& raw) const override;
  [[nodiscard]] std::string_view Type() const override { return kFieldTypeRelation; }
  [[nodiscard]] Status ValidateSettings(const Context& ctx, App& app, const Collection& collection) const override;
  [[nodiscard]] Status ValidateValue(const Context& ctx, App& app, const Record& record) const override;
  [[nodiscard]] Any::Map SettingsMap() const override;
  [[nodiscard]] Status LoadSettings(const Any::Map& object) override;
  [[nodiscard]] FieldPtr Clone() const override;
  [[nodiscard]] const DriverValuer* AsDriverValuer() const override { return this; }
  [[nodiscard]] const MultiValuer* AsMultiValuer() const override { return this; }
  [[nodiscard]] const SetterFinder* AsSetterFinder() const override { return this; }

  [[nodiscard]] bool IsMultiple() const override { return MaxSelect > 1; }
  [[nodiscard]] Result<Any> DriverValue(const Record& record) const override;
  [[nodiscard]] SetterFunc FindSetter(std::string_view key) const override;

 private:
  [[nodiscard]] std::optional<Error> checkCollectionId(App& app, const Collection& collection) const;
};

}  // namespace qs::core
