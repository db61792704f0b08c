/*
 * Stores and checks a choice of texts from a fixed list. Submitted values are first turned into a
 * list without blanks or duplicates, then shaped by IsMultiple: a list for several values, a plain
 * text for one. The same shaping runs when a value is set and when it goes to the database, while
 * validation looks at the raw value and so still sees surplus items.
 */
#include "framework/core/field_select.h"

#include <algorithm>

#include "framework/core/field_list_value.h"
#include "framework/core/field_rules.h"
#include "framework/core/record.h"

namespace qs::core {

std::string SelectField::ColumnType(App&) const {
  return IsMultiple() ? "JSON DEFAULT '[]' NOT NULL" : "TEXT DEFAULT '' NOT NULL";
}

// A single-value field keeps the last item: {"a", "b"} becomes "b", and no items become an empty
// text. With MaxSelect 2 the same input stays a list.
Result<Any> SelectField::PrepareValue(const Record&, const Any& raw) const {
  return normalizeTextList(uniqueTextList(raw), IsMultiple());
}

Result<Any> SelectField::DriverValue(const Record& record) const {
  // Shaped again because SetRaw can leave a value in the record that never went through
  // PrepareValue.
  return normalizeTextList(uniqueTextList(record.GetRaw(Name)), IsMultiple());
}

SetterFunc SelectField::FindSetter(std::string_view key) const { return findTextListSetter(Name, key, IsMultiple()); }

Status SelectField::ValidateValue(const Context&, App&, const Record& record) const {
  const std::vector<std::string> items = uniqueTextList(record.GetRaw(Name));
  if (items.empty()) {
    if (Required) return fail(requiredError());
    return ok();
  }
  // MaxSelect 0 means one value, so a raw list of two is refused with a limit of 1.
  const int64_t limit = MaxSelect > 0 ? MaxSelect : 1;
  if (static_cast<int64_t>(items.size()) > limit) {
    return fail(validation::newError("validation_too_many_values", "Select no more than {{.maxSelect}}",
                                     {{"maxSelect", Any(limit)}}));
  }
  for (const std::string& item : items) {
    // Exact comparison: "A" does not match "a". The first unknown item ends the check and is named
    // in the error.
    if (std::find(Values.begin(), Values.end(), item) == Values.end()) {
      return fail(validation::newError("validation_invalid_value", "Invalid value {{.value}}", {{"value", Any(item)}}));
    }
  }
  return ok();
}

Status SelectField::ValidateSettings(const Context&, App&, const Collection&) const {
  SettingsErrors errs;
  errs.checkCommon(*this, &Help);
  errs.check("values", {[&]() -> std::optional<Error> {
               if (Values.empty()) return requiredError();
               return std::nullopt;
             }});
  // With no Values the bound is 1, not 0, so a MaxSelect of 1 does not add a second error to the
  // missing values. With two values, a MaxSelect of 3 is refused.
  const int64_t most = Values.empty() ? 1 : static_cast<int64_t>(Values.size());
  errs.check("maxSelect", {[&] { return intInRange(MaxSelect, 0, most); }});
  return errs.result();
}

Any::Map SelectField::SettingsMap() const {
  Any::Map out;
  writeBaseSettings(out);
  out.insert_or_assign("help", Any(Help));
  out.insert_or_assign("values", stringListToAny(Values));
  out.insert_or_assign("maxSelect", Any(MaxSelect));
  out.insert_or_assign("required", Any(Required));
  return out;
}

// A key that is absent leaves its member as it was. Members read before a failing key keep their
// new values, so a failed load can leave the field partly changed.
Status SelectField::LoadSettings(const Any::Map& object) {
  const SettingsReader in(object);
  QS_TRY(readBaseSettings(in));
  QS_TRY(in.read("help", Help));
  QS_TRY(in.read("values", Values));
  QS_TRY(in.read("maxSelect", MaxSelect));
  QS_TRY(in.read("required", Required));
  return ok();
}

FieldPtr SelectField::Clone() const { return std::make_shared<SelectField>(*this); }

}  // namespace qs::core
