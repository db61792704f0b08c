/*
 * Stamps a date field while its record is being saved. Ordinary writes are swallowed by the
 * setter, so a value changes only through the raw setter or in Intercept. Intercept tells the two
 * apart by keeping, under a second raw key, the value of the last write and comparing it with the
 * current one. ValidateSettings guards the two flags that decide which saves stamp.
 */
#include "framework/core/field_autodate.h"

#include "framework/core/app.h"
#include "framework/core/field_date.h"
#include "framework/core/field_rules.h"
#include "framework/core/record.h"
#include "framework/core/validators/validators.h"
#include "framework/tools/types/any_object.h"

namespace qs::core {

namespace {

types::DateTime asDateTime(const Any& v) {
  types::DateTime dt;
  dt.Scan(v);
  return dt;
}

}  // namespace

std::string AutodateField::ColumnType(App&) const { return "TEXT DEFAULT '' NOT NULL"; }

Result<Any> AutodateField::PrepareValue(const Record&, const Any& raw) const { return dateTimeValue(raw); }

SetterFunc AutodateField::FindSetter(std::string_view key) const {
  if (key != Name) return {};
  // A setter that does nothing still claims the key; an empty function would say that the field
  // does not take it.
  return [](Record&, const Any&) {};
}

Status AutodateField::ValidateValue(const Context&, App&, const Record&) const { return ok(); }

Status AutodateField::ValidateSettings(const Context&, App& app, const Collection& collection) const {
  SettingsErrors errs;
  errs.checkCommon(*this, nullptr);

  // The stored settings of this field, read from the database (not from
  // the cache, which may already hold the new settings).
  bool prevOnCreate = OnCreate;
  bool prevOnUpdate = OnUpdate;
  // Without a stored autodate field of this id, both values stay equal to the current flags, so
  // the system checks below compare them with themselves.
  if (auto stored = app.FindCollectionByNameOrId(collection.Id); stored && *stored) {
    if (auto f = (*stored)->Fields.GetById(Id)) {
      if (const auto* prev = dynamic_cast<const AutodateField*>(f.get())) {
        prevOnCreate = prev->OnCreate;
        prevOnUpdate = prev->OnUpdate;
      }
    }
  }
  const auto eitherEnabled = [](bool flag) -> std::optional<Error> {
    if (flag) return std::nullopt;
    return validation::newError("validation_required", "either onCreate or onUpdate must be enabled");
  };
  // A system field must keep its stored flags. With both flags off, the second check fails under
  // both keys.
  errs.check("onCreate", {[&]() -> std::optional<Error> {
                            if (!System) return std::nullopt;
                            return validators::Equal(Any(prevOnCreate))(Any(OnCreate));
                          },
                          [&]() -> std::optional<Error> { return OnUpdate ? std::nullopt : eitherEnabled(OnCreate); }});
  errs.check("onUpdate", {[&]() -> std::optional<Error> {
                            if (!System) return std::nullopt;
                            return validators::Equal(Any(prevOnUpdate))(Any(OnUpdate));
                          },
                          [&]() -> std::optional<Error> { return OnCreate ? std::nullopt : eitherEnabled(OnUpdate); }});
  return errs.result();
}

Status AutodateField::Intercept(const Context&, App&, Record& record, std::string_view actionName,
                                const InterceptAction& action) const {
  bool flag = false;
  if (actionName == "createExecute") {
    flag = OnCreate;
  } else if (actionName == "updateExecute") {
    flag = OnUpdate;
  } else {
    // Other steps pass straight through, so stamping happens only around the write itself.
    return action();
  }

  const std::string lastKey = std::string(kAutodateLastKeyPrefix) + Name;
  if (flag) {
    const types::DateTime current = asDateTime(record.GetRaw(Name));
    types::DateTime last = asDateTime(record.GetRaw(lastKey));
    // No write through this record object yet: compare with the value it was loaded with, or with
    // zero for a new record.
    if (last.IsZero()) {
      const auto& loaded = record.originalData();
      auto it = loaded.find(Name);
      last = it == loaded.end() ? types::DateTime() : asDateTime(it->second);
    }
    // A value changed through the raw setter since the last write stays.
    if (current == last) {
      const Any now = types::toAny(types::NowDateTime());
      record.SetRaw(Name, now);
      // Set before the action so that, if it fails, a retry finds both values equal and stamps
      // afresh.
      record.SetRaw(lastKey, now);
    }
  }

  QS_TRY(action());
  // Runs even when the flag is off. A hand-set 09:00 becomes the last written value, so the next
  // stamping save replaces it unless it is changed again.
  record.SetRaw(lastKey, types::toAny(asDateTime(record.GetRaw(Name))));
  return ok();
}

// The keys must match those LoadSettings reads, or a setting would be lost between writing and
// loading.
Any::Map AutodateField::SettingsMap() const {
  Any::Map out;
  writeBaseSettings(out);
  out.insert_or_assign("onCreate", Any(OnCreate));
  out.insert_or_assign("onUpdate", Any(OnUpdate));
  return out;
}

Status AutodateField::LoadSettings(const Any::Map& object) {
  const SettingsReader in(object);
  QS_TRY(readBaseSettings(in));
  QS_TRY(in.read("onCreate", OnCreate));
  QS_TRY(in.read("onUpdate", OnUpdate));
  return ok();
}

FieldPtr AutodateField::Clone() const { return std::make_shared<AutodateField>(*this); }

}  // namespace qs::core
