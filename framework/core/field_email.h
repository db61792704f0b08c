/*
 * Declares the email field and its two domain lists. An address has to be well formed before
 * either list is looked at.
 */
#pragma once

// The "email" field: one e-mail address, optionally limited to or
// excluding domains.

#include <string>
#include <vector>

#include "framework/core/field_base.h"

namespace qs::core {

inline constexpr std::string_view kFieldTypeEmail = "email";

class EmailField final : public FieldBase {
 public:
  std::string Help;
  // Filling this list and OnlyDomains together is a settings error, reported on both.
  std::vector<std::string> ExceptDomains;
  std::vector<std::string> OnlyDomains;
  bool Required = false;

  [[nodiscard]] std::string ColumnType(App& app) const override;
  [[nodiscard]] Result<Any> PrepareValue(const Record& record, const Any& raw) const override;
  [[nodiscard]] std::string_view Type() const override { return kFieldTypeEmail; }
  [[nodiscard]] Status ValidateSettings(const Context& ctx, App& app, const Collection& collection) const override;
  [[nodiscard]] Status ValidateValue(const Context& ctx, App& app, const Record& record) const override;
  [[nodiscard]] Any::Map SettingsMap() const override;
  [[nodiscard]] Status LoadSettings(const Any::Map& object) override;
  [[nodiscard]] FieldPtr Clone() const override;
};

}  // namespace qs::core
