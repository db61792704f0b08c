#pragma once

// JSONArray<T>: a JSON array of one element type, for T = std::string (an
// array of texts) and T = JSONMap (an array of objects). An empty sequence
// stands for the empty array and is written as [].

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/types/json_map.h"

namespace qs::types {

template <class T>
class JSONArray {
 public:
  static constexpr std::string_view kTypeName = "JSONArray";

  JSONArray() = default;
  explicit JSONArray(std::vector<T> items) : items_(std::move(items)) {}
  JSONArray(std::initializer_list<T> items) : items_(items) {}

  [[nodiscard]] const std::vector<T>& items() const { return items_; }
  [[nodiscard]] std::vector<T>& items() { return items_; }
  [[nodiscard]] bool empty() const { return items_.empty(); }
  [[nodiscard]] size_t size() const { return items_.size(); }
  [[nodiscard]] const T& operator[](size_t i) const { return items_[i]; }
  [[nodiscard]] auto begin() const { return items_.begin(); }
  [[nodiscard]] auto end() const { return items_.end(); }
  void push_back(T item) { items_.push_back(std::move(item)); }

  // The JSON array; an error when an element cannot be written.
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  // The JSON array, or "" when it cannot be written.
  [[nodiscard]] std::string String() const;
  // The database form: the JSON array.
  [[nodiscard]] Result<std::string> Value() const { return MarshalJSON(); }

  // Null, a text (bytes alike) or a JSONRaw object is read as JSON text,
  // null and the empty text standing for []; the decoded elements replace
  // the whole sequence (a JSON null element reads as the element's empty
  // value). A decoding error, an element of the wrong kind among them,
  // leaves the sequence unchanged. Other values are refused with
  // "failed to unmarshal JSONArray value: <the value's text form, quoted>".
  [[nodiscard]] Status Scan(const Any& value);
  [[nodiscard]] Status Scan(std::string_view text);
  [[nodiscard]] Status Scan(const std::string& text) { return Scan(std::string_view(text)); }
  [[nodiscard]] Status Scan(const char* text) { return Scan(std::string_view(text)); }

  friend bool operator==(const JSONArray&, const JSONArray&) = default;

 private:
  std::vector<T> items_;
};

extern template class JSONArray<std::string>;
extern template class JSONArray<JSONMap>;

// Wraps the array for a qs::Any: plain form a list, text form String().
[[nodiscard]] Any toAny(const JSONArray<std::string>& value);
[[nodiscard]] Any toAny(const JSONArray<JSONMap>& value);
[[nodiscard]] Any plainValue(const JSONArray<std::string>& value);
[[nodiscard]] Any plainValue(const JSONArray<JSONMap>& value);

}  // namespace qs::types
