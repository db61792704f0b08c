#pragma once

// The "autodate" field: an instant stamped by the save itself, on create
// and/or on update. The ordinary setter ignores values given for it; only
// the record's raw setter changes it.

#include <string>

#include "framework/core/field_base.h"

namespace qs::core {

inline constexpr std::string_view kFieldTypeAutodate = "autodate";
// Followed by the field name: the value the field had at the last write.
inline constexpr std::string_view kAutodateLastKeyPrefix = "@qsInternal_last_autodate_";

class AutodateField final : public FieldBase, public SetterFinder, public RecordInterceptor {
 public:
  bool OnCreate = false;
  bool OnUpdate = false;

  [[nodiscard]] std::string ColumnType(App& app) const override;
  [[nodiscard]] Result<Any> PrepareValue(const Record& record, const Any& raw) const override;
  [[nodiscard]] std::string_view Type() const override { return kFieldTypeAutodate; }
  [[nodiscard]] Status ValidateSettings(const Context& ctx, App& app, const Collection& collection) const override;
  [[nodiscard]] Status ValidateValue(const Context& ctx, App& app, const Record& record) const override;
  [[nodiscard]] Any::Map SettingsMap() const override;
  [[nodiscard]] Status LoadSettings(const Any::Map& object) override;
  [[nodiscard]] FieldPtr Clone() const override;
  [[nodiscard]] const SetterFinder* AsSetterFinder() const override { return this; }
  [[nodiscard]] const RecordInterceptor* AsRecordInterceptor() const override { return this; }

  [[nodiscard]] SetterFunc FindSetter(std::string_view key) const override;
  [[nodiscard]] Status Intercept(const Context& ctx, App& app, Record& record, std::string_view actionName,
                                 const InterceptAction& action) const override;
};

}  // namespace qs::core
