/*
 * Stores a true/false value and turns whatever a caller sets into a bool. PrepareValue converts on
 * the way in, and ValidateValue later accepts nothing but a real bool, so a value written past the
 * conversion is caught there. The settings go out through SettingsMap and come back through
 * LoadSettings under the same keys.
 */
#include "framework/core/field_bool.h"

#include "framework/core/field_rules.h"
#include "framework/core/record.h"
#include "framework/tools/cast/cast.h"

namespace qs::core {

std::string BoolField::ColumnType(App&) const { return "BOOLEAN DEFAULT FALSE NOT NULL"; }

Result<Any> BoolField::PrepareValue(const Record&, const Any& raw) const {
  // Input without a scalar form passes through unconverted, so that ValidateValue can reject it
  // instead of it silently becoming false.
  return hasNoScalarForm(raw) ? raw : Any(cast::ToBool(raw));
}

Status BoolField::ValidateValue(const Context&, App&, const Record& record) const {
  const Any v = record.GetRaw(Name);
  if (!v.isBool()) return fail(unsupportedValueError());
  if (Required && !v.asBool()) return fail(requiredError());
  return ok();
}

Status BoolField::ValidateSettings(const Context&, App&, const Collection&) const {
  SettingsErrors errs;
  errs.checkCommon(*this, &Help);
  return errs.result();
}

Any::Map BoolField::SettingsMap() const {
  Any::Map out;
  writeBaseSettings(out);
  out.insert_or_assign("help", Any(Help));
  out.insert_or_assign("required", Any(Required));
  return out;
}

Status BoolField::LoadSettings(const Any::Map& object) {
  const SettingsReader in(object);
  QS_TRY(readBaseSettings(in));
  QS_TRY(in.read("help", Help));
  QS_TRY(in.read("required", Required));
  return ok();
}

FieldPtr BoolField::Clone() const { return std::make_shared<BoolField>(*this); }

}  // namespace qs::core
