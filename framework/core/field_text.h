#pragma once

// The "text" field: plain text, and the type of every collection's "id"
// primary key (with its uniqueness and safe-character rules and values
// generated from a pattern).

#include <cstdint>
#include <string>

#include "framework/core/field_base.h"

namespace qs::core {

inline constexpr std::string_view kFieldTypeText = "text";
// The id pattern for which the primary-key checks are relaxed.
inline constexpr std::string_view kDefaultIdPattern = "^[a-z0-9]+$";

class TextField final : public FieldBase, public SetterFinder, public RecordInterceptor {
 public:
  std::string Help;
  int64_t Min = 0;  // characters; 0 = none
  int64_t Max = 0;  // characters; 0 = 5000
  std::string Pattern;
  std::string AutogeneratePattern;
  bool Required = false;
  bool PrimaryKey = false;

  // Field (see field.h); defined in field_text.cpp.
  [[nodiscard]] std::string ColumnType(App& app) const override;
  [[nodiscard]] Result<Any> PrepareValue(const Record& record, const Any& raw) const override;
  [[nodiscard]] std::string_view Type() const override { return kFieldTypeText; }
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

  // The checks of a value without a record (also used on generated
  // samples).
  [[nodiscard]] Status ValidatePlainValue(std::string_view value) const;
};

}  // namespace qs::core
