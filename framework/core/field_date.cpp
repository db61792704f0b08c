/*
 * Holds one instant per record and checks it against optional bounds. Input is scanned into a
 * DateTime on the way in, so validation only has to look for that type, then for zero, then for
 * the bounds. A zero DateTime stands for "not set" both in values and in the Min and Max settings.
 */
#include "framework/core/field_date.h"

#include "framework/core/field_rules.h"
#include "framework/core/record.h"
#include "framework/tools/types/any_object.h"

namespace qs::core {

Any dateTimeValue(const Any& raw) {
  types::DateTime dt;
  dt.Scan(raw);
  return types::toAny(dt);
}

std::string DateField::ColumnType(App&) const { return "TEXT DEFAULT '' NOT NULL"; }

Result<Any> DateField::PrepareValue(const Record&, const Any& raw) const {
  // Text that is no date becomes the zero value here, so it later counts as empty, not as
  // malformed.
  return hasNoScalarForm(raw) ? raw : dateTimeValue(raw);
}

Status DateField::ValidateValue(const Context&, App&, const Record& record) const {
  const Any raw = record.GetRaw(Name);
  // v is a pointer obtained from raw, so raw stays a named local for as long as v is used.
  const types::DateTime* v = types::objectValue<types::DateTime>(raw);
  if (!v) return fail(unsupportedValueError());
  // An empty optional date returns before the bounds; otherwise a Min would make the field
  // required in effect.
  if (v->IsZero()) {
    if (Required) return fail(requiredError());
    return ok();
  }
  // Both bounds are inclusive: a value equal to Min is not before it and passes.
  if (!Min.IsZero() && v->Before(Min)) return fail(minThresholdError(types::toAny(Min)));
  if (!Max.IsZero() && v->After(Max)) return fail(maxThresholdError(types::toAny(Max)));
  return ok();
}

Status DateField::ValidateSettings(const Context&, App&, const Collection&) const {
  SettingsErrors errs;
  errs.checkCommon(*this, &Help);
  errs.check("max", {[&]() -> std::optional<Error> {
                       if (Max.IsZero()) return std::nullopt;
                       // The text form must read back as a date in that same form.
                       if (types::DateTime::parse(Max.String()).IsZero()) {
                         return validation::newError("validation_date_invalid", "must be a valid date");
                       }
                       return std::nullopt;
                     },
                     [&]() -> std::optional<Error> {
                       // The range fault is reported under "max" alone. Equal bounds pass and
                       // allow exactly one instant; Min 2024-02-01 with Max 2024-01-01 fails.
                       if (Max.IsZero() || Min.IsZero() || !Max.Before(Min)) return std::nullopt;
                       return validation::newError("validation_date_out_of_range", "the date is out of range");
                     }});
  return errs.result();
}

Any::Map DateField::SettingsMap() const {
  Any::Map out;
  writeBaseSettings(out);
  out.insert_or_assign("help", Any(Help));
  // Bounds are written as text; an unset one gives "", which LoadSettings reads back as zero.
  out.insert_or_assign("min", Any(Min.String()));
  out.insert_or_assign("max", Any(Max.String()));
  out.insert_or_assign("required", Any(Required));
  return out;
}

Status DateField::LoadSettings(const Any::Map& object) {
  const SettingsReader in(object);
  QS_TRY(readBaseSettings(in));
  QS_TRY(in.read("help", Help));
  QS_TRY(in.read("min", Min));
  QS_TRY(in.read("max", Max));
  QS_TRY(in.read("required", Required));
  return ok();
}

FieldPtr DateField::Clone() const { return std::make_shared<DateField>(*this); }

}  // namespace qs::core
