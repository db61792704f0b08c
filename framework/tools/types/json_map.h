#pragma once

// JSONMap: a JSON object held as a map from text keys to dynamic values.
// An empty map stands for the empty object and is written as {}; keys are
// written in ascending byte order.

#include <string>
#include <string_view>
#include <utility>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::types {

class JSONMap {
 public:
  static constexpr std::string_view kTypeName = "JSONMap";

  JSONMap() = default;
  explicit JSONMap(Any::Map entries) : entries_(std::move(entries)) {}

  [[nodiscard]] const Any::Map& entries() const { return entries_; }
  [[nodiscard]] Any::Map& entries() { return entries_; }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] size_t size() const { return entries_.size(); }

  // The value under `key`, or null when there is none.
  [[nodiscard]] const Any& Get(std::string_view key) const;
  void Set(std::string key, Any value) { entries_.insert_or_assign(std::move(key), std::move(value)); }

  // The JSON object; an error when an entry cannot be written (a number
  // that is not finite).
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  // The JSON object, or "" when it cannot be written.
  [[nodiscard]] std::string String() const;
  // The database form: the JSON object.
  [[nodiscard]] Result<std::string> Value() const { return MarshalJSON(); }

  // Null, a text (bytes alike) or a JSONRaw object is read as JSON text,
  // null and the empty text standing for {}: its members are added to the
  // map, replacing entries of the same key and keeping the others; the text
  // null empties the map. Other values are refused with
  // "failed to unmarshal JSONMap[T] value: <the value's text form, quoted>".
  // On error the map is unchanged.
  [[nodiscard]] Status Scan(const Any& value);
  [[nodiscard]] Status Scan(std::string_view text);
  [[nodiscard]] Status Scan(const std::string& text) { return Scan(std::string_view(text)); }
  [[nodiscard]] Status Scan(const char* text) { return Scan(std::string_view(text)); }

  friend bool operator==(const JSONMap&, const JSONMap&) = default;

 private:
  Any::Map entries_;
};

// Wraps the map for a qs::Any: plain form the map, text form String().
[[nodiscard]] Any toAny(const JSONMap& value);
[[nodiscard]] Any plainValue(const JSONMap& value);

}  // namespace qs::types
