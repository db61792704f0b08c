#pragma once

// GeoPoint: a longitude/latitude pair. Its JSON form is {"lon":..,"lat":..}
// in that order, with the JSON writer's shortest number forms; the database
// holds that same text.

#include <optional>
#include <string>
#include <string_view>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::types {

struct GeoPoint {
  static constexpr std::string_view kTypeName = "GeoPoint";

  double Lon = 0;
  double Lat = 0;

  // The JSON form; an error when a coordinate is not finite.
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  // The JSON form, or "" when it cannot be written.
  [[nodiscard]] std::string String() const;
  // {"lat": Lat, "lon": Lon} as doubles.
  [[nodiscard]] Any::Map AsMap() const;
  // The database form: the JSON form.
  [[nodiscard]] Result<std::string> Value() const { return MarshalJSON(); }

  // Fills the point:
  //  - null, or an empty text: nothing changes;
  //  - a GeoPoint object: its coordinates are copied;
  //  - a text (bytes alike) or a JSONRaw: decoded as a JSON object whose
  //    members "lon" and "lat" match without regard to case; other members
  //    are ignored, a missing one leaves its coordinate, JSON null leaves
  //    the point;
  //  - anything else is written as JSON first and then decoded.
  // Errors read "[GeoPoint] unable to scan value <value>: <cause>"; the point
  // is unchanged then.
  [[nodiscard]] Status Scan(const Any& value);
  [[nodiscard]] Status Scan(std::string_view text);
  [[nodiscard]] Status Scan(const std::string& text) { return Scan(std::string_view(text)); }
  [[nodiscard]] Status Scan(const char* text) { return Scan(std::string_view(text)); }

  friend bool operator==(const GeoPoint&, const GeoPoint&) = default;
};

// Wraps the point for a qs::Any: plain form AsMap(), text form String().
[[nodiscard]] Any toAny(const GeoPoint& value);
// Its JSON inside an Any keeps "lon" before "lat"; none when not finite.
[[nodiscard]] std::optional<std::string> ownJSON(const GeoPoint& value);
[[nodiscard]] Any plainValue(const GeoPoint& value);

}  // namespace qs::types
