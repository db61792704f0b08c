/*
 * Converts a longitude/latitude pair to JSON text and fills one from text, a dynamic value or
 * another point. Both Scan overloads funnel text through decodeInto, which edits a copy, and
 * assign that copy back only on success, so a failed scan changes nothing. Writing goes through
 * MarshalJSON, which fixes the member order; String and ownJSON build on it and differ in how they
 * report a coordinate that cannot be written.
 */
#include "framework/tools/types/geo_point.h"

#include <boost/json.hpp>

#include "framework/tools/json/json.h"
#include "framework/tools/json/typed_shape.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/json_decode.h"
#include "framework/tools/types/json_raw.h"

namespace qs::types {

namespace {

// Decodes a JSON object into a copy of `point`.
Result<GeoPoint> decodeInto(GeoPoint point, std::string_view text) {
  QS_ASSIGN_OR_RETURN(const boost::json::value doc, json::parse(text));
  if (doc.is_null()) return point;
  if (!doc.is_object()) return fail(detail::cannotUnmarshal(doc, "GeoPoint"));
  // Members are visited in document order and matched without case, so {"lon":1,"LON":2} ends with
  // Lon 2.
  for (const auto& member : doc.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    double* coordinate = textfmt::equalFoldAscii(key, "lon")   ? &point.Lon
                         : textfmt::equalFoldAscii(key, "lat") ? &point.Lat
                                                               : nullptr;
    if (!coordinate) continue;
    const boost::json::value& v = member.value();
    // A null member keeps the coordinate the copy started with, just as a missing one does.
    if (v.is_null()) continue;
    // After this check the value is a double, an int64 or a uint64, the three number kinds of
    // Boost.JSON. Integers beyond 2^53 may be rounded when converted to double.
    if (!v.is_number()) {
      // Comparing the pointer yields the canonical field name, so a bad "LON" member is still
      // reported as GeoPoint.lon.
      return fail(json::cannotRead(v, coordinate == &point.Lon ? "GeoPoint.lon" : "GeoPoint.lat", "number"));
    }
    *coordinate = v.is_double()  ? v.get_double()
                  : v.is_int64() ? static_cast<double>(v.get_int64())
                                 : static_cast<double>(v.get_uint64());
  }
  return point;
}

// Puts the text form of the scanned value before the cause and keeps the cause attached, so
// callers can still unwrap it.
Status scanFailure(const Any& value, const Error& cause) {
  return fail(Error::wrapWithText(
      "[GeoPoint] unable to scan value " + textfmt::formatValue(value) + ": " + cause.message(), cause));
}

}  // namespace

Result<std::string> GeoPoint::MarshalJSON() const {
  json::Writer w;
  w.beginObject();
  w.key("lon");
  // A coordinate that is not finite returns the error here, and the half-written object is dropped
  // with the writer.
  QS_TRY(w.number(Lon));
  w.key("lat");
  QS_TRY(w.number(Lat));
  w.endObject();
  return w.take();
}

std::string GeoPoint::String() const { return MarshalJSON().value_or(std::string()); }

Any::Map GeoPoint::AsMap() const { return Any::Map{{"lon", Any(Lon)}, {"lat", Any(Lat)}}; }

Status GeoPoint::Scan(std::string_view text) {
  if (text.empty()) return ok();
  auto decoded = decodeInto(*this, text);
  if (!decoded) return scanFailure(Any(text), decoded.error());
  *this = *decoded;
  return ok();
}

Status GeoPoint::Scan(const Any& value) {
  if (value.isNull()) return ok();
  // The direct copy skips the JSON round trip, so coordinates that JSON cannot hold are copied
  // too.
  if (const GeoPoint* p = objectValue<GeoPoint>(value)) {
    *this = *p;
    return ok();
  }
  std::string text;
  if (value.isString()) {
    text = value.asString();
  } else if (const JSONRaw* raw = objectValue<JSONRaw>(value)) {
    text = raw->bytes();
  } else {
    // Other kinds become JSON text and take the common path: a map with lon and lat decodes, while
    // the number 5 becomes "5" and is refused there as not an object.
    auto written = json::marshal(value);
    if (!written) {
      return scanFailure(value, Error::wrap("unable to marshalize value for scanning", written.error()));
    }
    text = std::move(*written);
  }
  // Reached with an empty string or an empty JSONRaw; the parser must not see either, since empty
  // text means no change.
  if (text.empty()) return ok();
  // The text overload is not reused here because its error would quote the JSON text. A list must
  // appear as [1 2], the form of the received value, not as [1,2].
  auto decoded = decodeInto(*this, text);
  if (!decoded) return scanFailure(value, decoded.error());
  *this = *decoded;
  return ok();
}

std::optional<std::string> ownJSON(const GeoPoint& value) {
  auto text = value.MarshalJSON();
  if (!text) return std::nullopt;
  // The string sits inside the Result, so it must be moved out explicitly to avoid a copy.
  return std::move(*text);
}

Any toAny(const GeoPoint& value) { return makeObject(value); }

Any plainValue(const GeoPoint& value) { return Any(value.AsMap()); }

}  // namespace qs::types
