#pragma once

// The ordered fields of a collection. Adding a field without an id gives
// it one (its type name and the CRC-32 of its name, with a numeric suffix
// while taken); adding a field whose id is present replaces that field in
// place, and a field without an id replaces a field of the same name. The
// list is a value: copying it copies its fields.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/field.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::core {

class FieldsList {
 public:
  using Items = std::vector<FieldPtr>;

  FieldsList() = default;
  FieldsList(std::initializer_list<FieldPtr> fields);
  FieldsList(const FieldsList& other);
  FieldsList& operator=(const FieldsList& other);
  FieldsList(FieldsList&&) noexcept = default;
  FieldsList& operator=(FieldsList&&) noexcept = default;

  [[nodiscard]] size_t size() const { return items_.size(); }
  [[nodiscard]] bool empty() const { return items_.empty(); }
  [[nodiscard]] const FieldPtr& operator[](size_t i) const { return items_[i]; }
  [[nodiscard]] Items::const_iterator begin() const { return items_.begin(); }
  [[nodiscard]] Items::const_iterator end() const { return items_.end(); }
  [[nodiscard]] const Items& items() const { return items_; }

  // A deep copy (never fails in this form; kept for callers that expect
  // the fallible form).
  [[nodiscard]] Result<FieldsList> Clone() const;
  [[nodiscard]] std::vector<std::string> FieldNames() const;
  // Every field under its name; of two fields with one name the later wins.
  [[nodiscard]] std::map<std::string, FieldPtr, std::less<>> AsMap() const;
  // The first field with exactly that id / name, or null.
  [[nodiscard]] FieldPtr GetById(std::string_view id) const;
  [[nodiscard]] FieldPtr GetByName(std::string_view name) const;
  void RemoveById(std::string_view id);
  void RemoveByName(std::string_view name);

  // Adds each field in turn at no position.
  void Add(const FieldPtr& field);
  template <class... F>
  void Add(const FieldPtr& first, const F&... rest) {
    Add(first);
    (Add(rest), ...);
  }
  // Adds the fields as one block starting at `pos` (negative: no position).
  void AddAt(int64_t pos, const std::vector<FieldPtr>& fields);
  // Reads one field object or an array of them and adds each in turn.
  [[nodiscard]] Status AddMarshaledJSON(std::string_view json);
  [[nodiscard]] Status AddMarshaledJSONAt(int64_t pos, std::string_view json);

  // The JSON form: an array of every field's settings plus "type", each
  // object's keys in ascending byte order; "[]" when empty.
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  // The JSON form, or "" when it cannot be written.
  [[nodiscard]] std::string String() const;
  // The JSON form as a dynamic value (a list of maps).
  [[nodiscard]] Any toAny() const;
  // Replaces the list with the fields of a JSON array; on error the list is
  // unchanged.
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
  // The same from a decoded JSON array.
  [[nodiscard]] Status UnmarshalAny(const Any& list);
  // Reads a stored column value (text; null or empty as "[]").
  [[nodiscard]] Status Scan(const Any& value);

 private:
  void add(int64_t pos, const FieldPtr& field);

  Items items_;
};

}  // namespace qs::core
