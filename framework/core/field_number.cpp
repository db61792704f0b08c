#include "framework/core/field_number.h"

#include <cmath>
#include <optional>

#include "framework/core/field_rules.h"
#include "framework/core/record.h"
#include "framework/tools/cast/cast.h"

namespace qs::core {

namespace {

// Whether the number lies within the range of a 64-bit integer.
bool inInt64Range(double v) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  return v < kLimit && v >= -kLimit;
}

// The integer check: a number with a fraction, or one beyond the 64-bit
// range (which no 64-bit integer equals, whole or not), fails, each saying
// which it is. The code is the same for both.
std::optional<Error> checkInteger(double v) {
  if (!inInt64Range(v)) {
    return validation::newError("validation_only_int_constraint", "The number is out of the integer range");
  }
  if (static_cast<double>(static_cast<int64_t>(v)) != v) {
    return validation::newError("validation_only_int_constraint", "Decimal numbers are not allowed");
  }
  return std::nullopt;
}

Error minNumberError(double min) {
  return validation::newError("validation_min_number_constraint", "Must be greater or equal than {{.min}}",
                              {{"min", Any(min)}});
}

// The number a raw value stands for; a list or an object stays as it is,
// for the validation to refuse. A text beyond a double's range becomes an
// infinity, which validation refuses, rather than a silent 0.
Any numberValue(const Any& raw) { return hasNoScalarForm(raw) ? raw : Any(cast::ToNumber(raw)); }

}  // namespace

std::string NumberField::ColumnType(App&) const { return "NUMERIC DEFAULT 0 NOT NULL"; }

Result<Any> NumberField::PrepareValue(const Record&, const Any& raw) const { return numberValue(raw); }

SetterFunc NumberField::FindSetter(std::string_view key) const {
  const std::string name = Name;
  if (key == name) {
    return [name](Record& r, const Any& raw) { r.SetRaw(name, numberValue(raw)); };
  }
  // A modifier without a number to add or subtract leaves that value for
  // the validation to refuse.
  if (key == name + "+") {
    return [name](Record& r, const Any& raw) {
      r.SetRaw(name, hasNoScalarForm(raw) ? raw : Any(cast::ToFloat(r.GetRaw(name)) + cast::ToNumber(raw)));
    };
  }
  if (key == name + "-") {
    return [name](Record& r, const Any& raw) {
      r.SetRaw(name, hasNoScalarForm(raw) ? raw : Any(cast::ToFloat(r.GetRaw(name)) - cast::ToNumber(raw)));
    };
  }
  return {};
}

Status NumberField::ValidateValue(const Context&, App&, const Record& record) const {
  const Any raw = record.GetRaw(Name);
  if (!raw.isNumber()) return fail(unsupportedValueError());
  const double v = raw.numberAsDouble();
  if (!std::isfinite(v)) {
    return fail(validation::newError("validation_not_a_number", "The submitted number is not properly formatted"));
  }
  if (v == 0) {
    if (Required) return fail(requiredError());
    return ok();
  }
  if (OnlyInt) {
    if (auto err = checkInteger(v)) return fail(*err);
  }
  if (Min && v < *Min) return fail(minNumberError(*Min));
  if (Max && v > *Max) {
    return fail(validation::newError("validation_max_number_constraint", "Must be less or equal than {{.max}}",
                                     {{"max", Any(*Max)}}));
  }
  return ok();
}

std::optional<Error> NumberField::checkOnlyInt(const Any& value) const {
  if (!OnlyInt || !value.isNumber()) return std::nullopt;
  return checkInteger(value.numberAsDouble());
}

Status NumberField::ValidateSettings(const Context&, App&, const Collection&) const {
  SettingsErrors errs;
  errs.checkCommon(*this, &Help);
  const Any min = Min ? Any(*Min) : Any();
  const Any max = Max ? Any(*Max) : Any();
  errs.check("min", {[&] { return checkOnlyInt(min); }});
  errs.check("max", {[&] { return checkOnlyInt(max); },
                     [&]() -> std::optional<Error> {
                       if (Min && Max && *Max < *Min) return minNumberError(*Min);
                       return std::nullopt;
                     }});
  return errs.result();
}

Any::Map NumberField::SettingsMap() const {
  Any::Map out;
  writeBaseSettings(out);
  out.insert_or_assign("help", Any(Help));
  out.insert_or_assign("min", Min ? Any(*Min) : Any());
  out.insert_or_assign("max", Max ? Any(*Max) : Any());
  out.insert_or_assign("onlyInt", Any(OnlyInt));
  out.insert_or_assign("required", Any(Required));
  return out;
}

Status NumberField::LoadSettings(const Any::Map& object) {
  const SettingsReader in(object);
  QS_TRY(readBaseSettings(in));
  QS_TRY(in.read("help", Help));
  QS_TRY(in.read("min", Min));
  QS_TRY(in.read("max", Max));
  QS_TRY(in.read("onlyInt", OnlyInt));
  QS_TRY(in.read("required", Required));
  return ok();
}

FieldPtr NumberField::Clone() const { return std::make_shared<NumberField>(*this); }

}  // namespace qs::core
