#pragma once

// JSONRaw: JSON text kept byte for byte as received (neither checked nor
// re-encoded). The empty sequence stands for JSON null.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::types {

class JSONRaw {
 public:
  static constexpr std::string_view kTypeName = "JSONRaw";

  JSONRaw() = default;
  explicit JSONRaw(std::string bytes) : bytes_(std::move(bytes)) {}

  [[nodiscard]] const std::string& bytes() const { return bytes_; }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }

  // The bytes as text, or "null" when empty.
  [[nodiscard]] std::string String() const { return empty() ? "null" : bytes_; }
  // The bytes unchanged, or null when empty.
  [[nodiscard]] std::string MarshalJSON() const { return String(); }
  // Keeps a copy of the received JSON text. Never fails.
  [[nodiscard]] Status UnmarshalJSON(std::string_view json) {
    bytes_.assign(json);
    return ok();
  }
  // The database form: nullopt (SQL NULL) when empty, else the bytes as text.
  [[nodiscard]] std::optional<std::string> Value() const {
    if (empty()) return std::nullopt;
    return bytes_;
  }

  // Null gives the empty sequence; a text (bytes alike) or a JSONRaw object
  // is copied byte for byte; any other value is written as JSON and stored,
  // and when it cannot be written the bytes stay and the writer's error is
  // returned.
  [[nodiscard]] Status Scan(const Any& value);
  // Texts never fail.
  [[nodiscard]] Status Scan(std::string_view bytes) {
    bytes_.assign(bytes);
    return ok();
  }
  [[nodiscard]] Status Scan(const std::string& bytes) { return Scan(std::string_view(bytes)); }
  [[nodiscard]] Status Scan(const char* bytes) { return Scan(std::string_view(bytes)); }

  friend bool operator==(const JSONRaw&, const JSONRaw&) = default;

 private:
  std::string bytes_;
};

// Wraps the value for a qs::Any: plain form the decoded JSON (null when
// empty, the text itself when it is not valid JSON), text form String().
[[nodiscard]] Any toAny(const JSONRaw& value);
// Its JSON inside an Any is its bytes as they are ("null" when empty), when
// they are well-formed JSON.
[[nodiscard]] std::optional<std::string> ownJSON(const JSONRaw& value);
[[nodiscard]] Any plainValue(const JSONRaw& value);

}  // namespace qs::types
