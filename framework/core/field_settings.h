#pragma once

// Reading and writing the JSON settings of a field. Reading matches keys
// without regard to letter case (an exact match wins), reads numbers from
// the doubles decoded JSON holds, leaves a setting alone when its key is
// absent, and refuses a value of the wrong JSON kind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/types/date_time.h"

namespace qs::core {

class SettingsReader {
 public:
  explicit SettingsReader(const Any::Map& object) : object_(object) {}

  // The value under the key, or null when absent.
  [[nodiscard]] const Any* find(std::string_view key) const;

  // JSON null leaves texts, flags and integers as they are, empties lists
  // and optional numbers, and gives the zero DateTime.
  [[nodiscard]] Status read(std::string_view key, std::string& out) const;
  [[nodiscard]] Status read(std::string_view key, bool& out) const;
  // A whole number within the 64-bit range.
  [[nodiscard]] Status read(std::string_view key, int64_t& out) const;
  [[nodiscard]] Status read(std::string_view key, std::optional<double>& out) const;
  [[nodiscard]] Status read(std::string_view key, std::vector<std::string>& out) const;
  // A text in any DateTime form (unreadable texts give the zero value).
  [[nodiscard]] Status read(std::string_view key, types::DateTime& out) const;

 private:
  const Any::Map& object_;
};

// A list of texts as a dynamic list.
[[nodiscard]] Any stringListToAny(const std::vector<std::string>& items);

}  // namespace qs::core
