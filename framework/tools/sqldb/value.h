#pragma once

// Column and parameter values as SQLite stores them, parameter maps and
// result rows.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/tools/any/any.h"

namespace qs::sqldb {

struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// NULL, INTEGER, REAL, TEXT or BLOB.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(static_cast<int64_t>(v ? 1 : 0)) {}
  Value(int v) : v_(static_cast<int64_t>(v)) {}
  Value(long v) : v_(static_cast<int64_t>(v)) {}
  Value(long long v) : v_(static_cast<int64_t>(v)) {}
  // Unsigned counts and sizes bind as INTEGER (values above the int64 range
  // wrap, as SQLite has no unsigned type).
  Value(unsigned v) : v_(static_cast<int64_t>(v)) {}
  Value(unsigned long v) : v_(static_cast<int64_t>(v)) {}
  Value(unsigned long long v) : v_(static_cast<int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Blob v) : v_(std::move(v)) {}

  [[nodiscard]] bool isNull() const { return v_.index() == 0; }
  [[nodiscard]] bool isInt() const { return v_.index() == 1; }
  [[nodiscard]] bool isDouble() const { return v_.index() == 2; }
  [[nodiscard]] bool isText() const { return v_.index() == 3; }
  [[nodiscard]] bool isBlob() const { return v_.index() == 4; }

  [[nodiscard]] int64_t asInt() const { return std::get<int64_t>(v_); }
  [[nodiscard]] double asDouble() const { return std::get<double>(v_); }
  [[nodiscard]] const std::string& asText() const { return std::get<std::string>(v_); }
  [[nodiscard]] const Blob& asBlob() const { return std::get<Blob>(v_); }

  // Loose readings used when scanning rows into models: text of any kind
  // (NULL as "", numbers in decimal, blob bytes), integer (text parsed,
  // NULL 0), real, and truth (non-zero, or "true"/"1").
  [[nodiscard]] std::string toText() const;
  [[nodiscard]] int64_t toInt() const;
  [[nodiscard]] double toDouble() const;
  [[nodiscard]] bool toBool() const;
  // The value as a dynamic value (BLOB as text bytes).
  [[nodiscard]] Any toAny() const;
  // The SQL literal form for logs and messages only, never for execution.
  [[nodiscard]] std::string debugString() const;

  friend bool operator==(const Value&, const Value&) = default;

  const std::variant<std::monostate, int64_t, double, std::string, Blob>& raw() const { return v_; }

 private:
  std::variant<std::monostate, int64_t, double, std::string, Blob> v_;
};

// The value a dynamic value binds as: bool 0/1, numbers and texts as they
// are, null NULL, lists and maps as their JSON text, typed objects as their
// JSON text when they have one, else their text form.
[[nodiscard]] Value fromAny(const Any& v);

// Named parameters: "{:name}" in a statement binds params["name"].
using Params = std::map<std::string, Value, std::less<>>;

// One result row. Column names are shared by all rows of one result.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  [[nodiscard]] size_t size() const { return values_.size(); }
  [[nodiscard]] const std::string& name(size_t i) const { return (*columns_)[i]; }
  [[nodiscard]] const Value& at(size_t i) const { return values_[i]; }
  // The value of the first column with that name, or null when none.
  [[nodiscard]] const Value* get(std::string_view column) const;
  // The value of the column, NULL when absent.
  [[nodiscard]] const Value& operator[](std::string_view column) const;
  [[nodiscard]] const std::vector<std::string>& columns() const;
  [[nodiscard]] const std::vector<Value>& values() const { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

}  // namespace qs::sqldb
