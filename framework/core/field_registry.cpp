// The registry of field types by type name.

#include "framework/core/field.h"
#include "framework/core/field_autodate.h"
#include "framework/core/field_bool.h"
#include "framework/core/field_date.h"
#include "framework/core/field_editor.h"
#include "framework/core/field_email.h"
#include "framework/core/field_file.h"
#include "framework/core/field_geo_point.h"
#include "framework/core/field_json.h"
#include "framework/core/field_number.h"
#include "framework/core/field_password.h"
#include "framework/core/field_relation.h"
#include "framework/core/field_select.h"
#include "framework/core/field_text.h"
#include "framework/core/field_url.h"

namespace qs::core {

namespace {

// Pairs a type name with a factory that makes a new F, with its default settings, on each call. F
// needs a default constructor and must convert to FieldPtr. The name is copied, so the key does
// not rely on the view.
template <class F>
std::pair<const std::string, FieldFactoryFunc> entry(std::string_view type) {
  return {std::string(type), [] { return FieldPtr(std::make_shared<F>()); }};
}

}  // namespace

// A new field type has to be entered here, or newFieldOfType does not know it. The std::less<>
// comparison lets find take a string_view without building a string.
const std::map<std::string, FieldFactoryFunc, std::less<>>& fieldFactories() {
  // Built on first use (before any collection is read) and never changed.
  static const std::map<std::string, FieldFactoryFunc, std::less<>> factories{
      entry<AutodateField>(kFieldTypeAutodate), entry<BoolField>(kFieldTypeBool),
      entry<DateField>(kFieldTypeDate),         entry<EditorField>(kFieldTypeEditor),
      entry<EmailField>(kFieldTypeEmail),       entry<FileField>(kFieldTypeFile),
      entry<GeoPointField>(kFieldTypeGeoPoint), entry<JSONField>(kFieldTypeJSON),
      entry<NumberField>(kFieldTypeNumber),     entry<PasswordField>(kFieldTypePassword),
      entry<RelationField>(kFieldTypeRelation), entry<SelectField>(kFieldTypeSelect),
      entry<TextField>(kFieldTypeText),         entry<URLField>(kFieldTypeURL),
  };
  return factories;
}

// Gives null for an unknown type name, so the caller must check before use. Two calls with the
// same name give two separate fields.
FieldPtr newFieldOfType(std::string_view type) {
  const auto& f = fieldFactories();
  auto it = f.find(type);
  return it == f.end() ? nullptr : it->second();
}

}  // namespace qs::core
