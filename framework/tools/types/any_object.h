#pragma once

// The value types carried inside a qs::Any: each travels as a ValueObject<T>,
// whose plain form (what a JSON writer sees) is plainValue(T) and whose text
// form is T::String(). Make one with types::toAny(value); get the value back
// with types::objectValue<T>(any).

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/tools/any/any.h"

namespace qs::types {

// A type whose JSON is not its plain form's (member order, raw bytes)
// declares `std::optional<std::string> ownJSON(const T&)` beside itself.
template <class T>
concept HasOwnJSON = requires(const T& v) {
  { ownJSON(v) } -> std::same_as<std::optional<std::string>>;
};

template <class T>
class ValueObject final : public AnyObject {
 public:
  explicit ValueObject(T value) : value_(std::move(value)) {}

  [[nodiscard]] const T& value() const { return value_; }

  [[nodiscard]] std::string_view typeName() const override { return T::kTypeName; }
  [[nodiscard]] Any toAny() const override { return plainValue(value_); }
  [[nodiscard]] std::string toString() const override { return value_.String(); }
  [[nodiscard]] std::optional<std::string> jsonText() const override {
    if constexpr (HasOwnJSON<T>) return ownJSON(value_);
    else return std::nullopt;
  }
  [[nodiscard]] bool storesAsNull() const override {
    if constexpr (requires(const T& v) {
                    { v.Value() } -> std::same_as<std::optional<std::string>>;
                  }) {
      return !value_.Value().has_value();
    } else {
      return false;
    }
  }

 private:
  T value_;
};

// An Any of the Object kind holding `value`.
template <class T>
[[nodiscard]] Any makeObject(T value) {
  return Any(Any::Object(std::make_shared<const ValueObject<T>>(std::move(value))));
}

// The T carried by `any`, or null when it holds something else.
template <class T>
[[nodiscard]] const T* objectValue(const Any& any) {
  const auto* obj = any.ifObject<ValueObject<T>>();
  return obj ? &obj->value() : nullptr;
}

}  // namespace qs::types
