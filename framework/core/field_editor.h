/*
 * Declares the editor field, which is both a field and a source of a body size limit. Code that
 * holds it as a plain Field reaches the limit through AsMaxBodySizeCalculator.
 */
#pragma once

// The "editor" field: rich text (HTML) of a bounded size.

#include <cstdint>
#include <string>

#include "framework/core/field_base.h"

namespace qs::core {

inline constexpr std::string_view kFieldTypeEditor = "editor";
// 5 << 20 is 5 * 1048576 = 5242880 bytes.
inline constexpr int64_t kDefaultEditorMaxSize = 5 << 20;

// The second base lets the type report how large its value may be; the limit follows MaxSize at
// the time of the call.
class EditorField final : public FieldBase, public MaxBodySizeCalculator {
 public:
  std::string Help;
  int64_t MaxSize = 0;  // bytes; 0 or less = 5 MiB
  bool ConvertURLs = false;  // a hint for the administration editor only
  bool Required = false;

  [[nodiscard]] std::string ColumnType(App& app) const override;
  [[nodiscard]] Result<Any> PrepareValue(const Record& record, const Any& raw) const override;
  [[nodiscard]] std::string_view Type() const override { return kFieldTypeEditor; }
  [[nodiscard]] Status ValidateSettings(const Context& ctx, App& app, const Collection& collection) const override;
  [[nodiscard]] Status ValidateValue(const Context& ctx, App& app, const Record& record) const override;
  [[nodiscard]] Any::Map SettingsMap() const override;
  [[nodiscard]] Status LoadSettings(const Any::Map& object) override;
  [[nodiscard]] FieldPtr Clone() const override;
  // Returning this converts to the second base, so callers need no cast of their own.
  [[nodiscard]] const MaxBodySizeCalculator* AsMaxBodySizeCalculator() const override { return this; }

  [[nodiscard]] int64_t CalculateMaxBodySize() const override;
};

}  // namespace qs::core
