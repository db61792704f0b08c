#pragma once

// A field is one typed column of a collection's record table and one key of
// its records. Every field type implements Field; the optional capabilities
// are separate interfaces that a type also implements and announces through
// the As...() accessors, so the record model can ask for them without a
// dynamic cast on every key access.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "framework/core/context.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::core {

class App;
class Collection;
class Record;

// Reads a value of the record for one key (possibly with a modifier).
using GetterFunc = std::function<Any(const Record& record)>;
// Stores a value on the record for one key (possibly with a modifier); it
// writes through the record's raw setter.
using SetterFunc = std::function<void(Record& record, const Any& raw)>;
// One step of the record save or delete chain, as an interceptor sees it.
using InterceptAction = std::function<Status()>;

// The value written to the field's column (a field without it has the
// record's raw value written).
class DriverValuer {
 public:
  virtual ~DriverValuer() = default;
  [[nodiscard]] virtual Result<Any> DriverValue(const Record& record) const = 0;
};

// A getter for a record key, or an empty function when the field does not
// answer that key.
class GetterFinder {
 public:
  virtual ~GetterFinder() = default;
  [[nodiscard]] virtual GetterFunc FindGetter(std::string_view key) const = 0;
};

// A setter for a record key (plain name or a modified form), or an empty
// function when the field does not take that key.
class SetterFinder {
 public:
  virtual ~SetterFinder() = default;
  [[nodiscard]] virtual SetterFunc FindSetter(std::string_view key) const = 0;
};

// Bytes a request body may carry for this field.
class MaxBodySizeCalculator {
 public:
  virtual ~MaxBodySizeCalculator() = default;
  [[nodiscard]] virtual int64_t CalculateMaxBodySize() const = 0;
};

// Whether the field holds a list of values.
class MultiValuer {
 public:
  virtual ~MultiValuer() = default;
  [[nodiscard]] virtual bool IsMultiple() const = 0;
};

// Wraps one step of the record save or delete chain. The action names are
// "validate", "create", "createExecute", "afterCreate",
// "afterCreateFailure", "update", "updateExecute", "afterUpdate",
// "afterUpdateError", "delete", "deleteExecute", "afterDelete" and
// "afterDeleteError". An interceptor runs the action exactly once and
// returns its error unless it adds its own.
class RecordInterceptor {
 public:
  virtual ~RecordInterceptor() = default;
  [[nodiscard]] virtual Status Intercept(const Context& ctx, App& app, Record& record, std::string_view actionName,
                                         const InterceptAction& action) const = 0;
};

class Field;
using FieldPtr = std::shared_ptr<Field>;

class Field {
 public:
  virtual ~Field() = default;

  // The SQL column definition (type, default, NOT NULL).
  [[nodiscard]] virtual std::string ColumnType(App& app) const = 0;
  [[nodiscard]] virtual bool GetHidden() const = 0;
  [[nodiscard]] virtual std::string GetId() const = 0;
  [[nodiscard]] virtual std::string GetName() const = 0;
  [[nodiscard]] virtual bool GetSystem() const = 0;
  // The value the record keeps for the field, made from raw input (a form
  // value, decoded JSON, a column text, or null for the field's empty
  // value). On an error the caller falls back to the empty value.
  [[nodiscard]] virtual Result<Any> PrepareValue(const Record& record, const Any& raw) const = 0;
  virtual void SetHidden(bool hidden) = 0;
  virtual void SetId(std::string id) = 0;
  virtual void SetName(std::string name) = 0;
  virtual void SetSystem(bool system) = 0;
  // The registry name of the type ("text", "number", ...).
  [[nodiscard]] virtual std::string_view Type() const = 0;
  // The settings check; a validation error map keyed by the settings' JSON
  // keys, or another error.
  [[nodiscard]] virtual Status ValidateSettings(const Context& ctx, App& app, const Collection& collection) const = 0;
  // The check of the record's raw value of this field: one validation
  // error (or another error), filed by the caller under the field's name.
  [[nodiscard]] virtual Status ValidateValue(const Context& ctx, App& app, const Record& record) const = 0;

  // The settings as a JSON object: every setting under its JSON key,
  // without "type".
  [[nodiscard]] virtual Any::Map SettingsMap() const = 0;
  // Reads settings from a decoded JSON object: keys are matched without
  // regard to letter case, present keys replace the setting, absent keys
  // keep it; a value of the wrong JSON kind is an error.
  [[nodiscard]] virtual Status LoadSettings(const Any::Map& object) = 0;
  // A deep copy.
  [[nodiscard]] virtual FieldPtr Clone() const = 0;

  // The optional capabilities, or null when the type lacks them.
  [[nodiscard]] virtual const DriverValuer* AsDriverValuer() const { return nullptr; }
  [[nodiscard]] virtual const GetterFinder* AsGetterFinder() const { return nullptr; }
  [[nodiscard]] virtual const SetterFinder* AsSetterFinder() const { return nullptr; }
  [[nodiscard]] virtual const MaxBodySizeCalculator* AsMaxBodySizeCalculator() const { return nullptr; }
  [[nodiscard]] virtual const MultiValuer* AsMultiValuer() const { return nullptr; }
  [[nodiscard]] virtual const RecordInterceptor* AsRecordInterceptor() const { return nullptr; }
};

// A new field of one type with every setting at its zero value.
using FieldFactoryFunc = std::function<FieldPtr()>;

// The registry of field types by type name, filled once with the fourteen
// built-in types and only read afterwards.
[[nodiscard]] const std::map<std::string, FieldFactoryFunc, std::less<>>& fieldFactories();
// A new zero-valued field of the named type, or null for an unknown name.
[[nodiscard]] FieldPtr newFieldOfType(std::string_view type);

// Whether the field holds a list of values (MultiValuer), false otherwise.
[[nodiscard]] inline bool isMultipleField(const Field& f) {
  const MultiValuer* mv = f.AsMultiValuer();
  return mv && mv->IsMultiple();
}

}  // namespace qs::core
