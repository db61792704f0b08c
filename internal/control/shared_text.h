#pragma once

// Small text pieces several control-plane files share: the one form a tier,
// slug or e-mail address is compared and stored in, and JSON objects
// written from string-keyed maps (members in key order).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "framework/tools/json/json.h"
#include "framework/tools/textfmt/textfmt.h"

namespace tavix::control {

// Blanks trimmed, then A-Z lowered.
[[nodiscard]] inline std::string lowerTrim(std::string_view s) {
  return qs::textfmt::toLowerAscii(qs::textfmt::trimSpace(s));
}

// The map as one JSON object of string values.
inline void writeTextMap(qs::json::Writer& w, const std::map<std::string, std::string>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) {
    w.key(k);
    w.string(v);
  }
  w.endObject();
}

// The map as one JSON object of integer values.
inline void writeIntegerMap(qs::json::Writer& w, const std::map<std::string, int64_t>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) {
    w.key(k);
    w.integer(v);
  }
  w.endObject();
}

// The JSON text of writeTextMap, for a stored JSON field.
[[nodiscard]] inline std::string textMapJSON(const std::map<std::string, std::string>& m) {
  qs::json::Writer w;
  writeTextMap(w, m);
  return w.take();
}

// The JSON text of writeIntegerMap, for a stored JSON field.
[[nodiscard]] inline std::string integerMapJSON(const std::map<std::string, int64_t>& m) {
  qs::json::Writer w;
  writeIntegerMap(w, m);
  return w.take();
}

}  // namespace tavix::control
