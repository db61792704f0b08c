#pragma once

// Attributes of log records: a key and a value. A value is a dynamic value
// (qs::Any), an error, a map of errors, a map of values that may hold
// errors, a group of further attributes, or an object that supplies its own
// log value when the record is handled.
//
//   log.Warn("Failed to delete old logs", {{"error", err}});
//   log.Info("request", {{"status", 200}, group("auth", {{"id", id}})});

#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/validation/validation.h"

namespace qs::logger {

struct Attr;
class Value;

// A value that is only worked out when a record is handled (and so costs
// nothing when the level is disabled).
class LogValuer {
 public:
  virtual ~LogValuer() = default;
  [[nodiscard]] virtual Value LogValue() const = 0;
};

class Value {
 public:
  using Group = std::vector<Attr>;
  // Members that may be errors; each is normalised on its own.
  using Fields = std::map<std::string, Value, std::less<>>;
  using ErrorMap = validation::Errors::Map;
  using Valuer = std::shared_ptr<const LogValuer>;
  enum class Kind { Any, Error, ErrorMap, Fields, Group, Valuer };

  // The empty value (null).
  Value() = default;
  template <class T>
    requires std::constructible_from<qs::Any, T&&> && (!std::same_as<std::remove_cvref_t<T>, Value>)
  Value(T&& v);  // NOLINT(google-explicit-constructor)
  // Integers the dynamic value has no constructor for (size_t, uint64_t).
  template <std::integral T>
    requires(!std::constructible_from<qs::Any, T>)
  Value(T v);  // NOLINT(google-explicit-constructor)
  Value(qs::Error err);  // NOLINT(google-explicit-constructor)
  // An absent error is the empty value.
  Value(const std::optional<qs::Error>& err);  // NOLINT(google-explicit-constructor)
  Value(ErrorMap errors);  // NOLINT(google-explicit-constructor)
  Value(const std::map<std::string, qs::Error>& errors);  // NOLINT(google-explicit-constructor)
  Value(const validation::Errors& errors);  // NOLINT(google-explicit-constructor)
  Value(Fields fields);                      // NOLINT(google-explicit-constructor)
  Value(Group attrs);                        // NOLINT(google-explicit-constructor)
  template <std::derived_from<LogValuer> T>
  Value(std::shared_ptr<T> valuer);  // NOLINT(google-explicit-constructor)

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] bool isEmpty() const { return kind() == Kind::Any && asAny().isNull(); }

  // Unchecked accessors: the kind must match.
  [[nodiscard]] const qs::Any& asAny() const { return std::get<qs::Any>(v_); }
  [[nodiscard]] qs::Any& asAny() { return std::get<qs::Any>(v_); }
  [[nodiscard]] const qs::Error& asError() const { return std::get<qs::Error>(v_); }
  [[nodiscard]] const ErrorMap& asErrorMap() const { return std::get<ErrorMap>(v_); }
  [[nodiscard]] const Fields& asFields() const { return std::get<Fields>(v_); }
  [[nodiscard]] const Group& asGroup() const { return std::get<Group>(v_); }
  [[nodiscard]] const Valuer& asValuer() const { return std::get<Valuer>(v_); }

  // The value with every self-supplied log value worked out (at most 100
  // steps; a longer chain, an empty valuer or one that throws gives a text
  // saying so instead).
  [[nodiscard]] Value resolved() const;

 private:
  std::variant<qs::Any, qs::Error, ErrorMap, Fields, Group, Valuer> v_;
};

struct Attr {
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}

  std::string key;
  Value value;
};

// Defined once Attr is complete: building the variant looks at every one of
// its alternatives, the group of attributes among them.
template <class T>
  requires std::constructible_from<qs::Any, T&&> && (!std::same_as<std::remove_cvref_t<T>, Value>)
inline Value::Value(T&& v) : v_(qs::Any(std::forward<T>(v))) {}
template <std::integral T>
  requires(!std::constructible_from<qs::Any, T>)
inline Value::Value(T v) : v_(qs::Any(static_cast<long long>(v))) {}
inline Value::Value(qs::Error err) : v_(std::move(err)) {}
inline Value::Value(ErrorMap errors) : v_(std::move(errors)) {}
inline Value::Value(const validation::Errors& errors) : v_(errors.items()) {}
inline Value::Value(Fields fields) : v_(std::move(fields)) {}
inline Value::Value(Group attrs) : v_(std::move(attrs)) {}
template <std::derived_from<LogValuer> T>
inline Value::Value(std::shared_ptr<T> valuer) : v_(Valuer(std::move(valuer))) {}

// A group attribute: its members end up in a nested map under `key`.
[[nodiscard]] inline Attr group(std::string key, std::vector<Attr> attrs) {
  return Attr(std::move(key), Value(std::move(attrs)));
}

}  // namespace qs::logger
