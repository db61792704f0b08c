/*
 * Converts raw input into a longitude/latitude pair and checks it. PrepareValue scans the input
 * into a types::GeoPoint, and ValidateValue later reads the value back from the record and refuses
 * one of another type. The column default and the blank test agree on (0, 0) as the empty point,
 * so change them together.
 */
#include "framework/core/field_geo_point.h"

#include "framework/core/field_rules.h"
#include "framework/core/record.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/geo_point.h"

namespace qs::core {

std::string GeoPointField::ColumnType(App&) const { return R"(JSON DEFAULT '{"lon":0,"lat":0}' NOT NULL)"; }

Result<Any> GeoPointField::PrepareValue(const Record&, const Any& raw) const {
  types::GeoPoint point;
  QS_TRY(point.Scan(raw));
  return types::toAny(point);
}

Status GeoPointField::ValidateValue(const Context&, App&, const Record& record) const {
  const Any raw = record.GetRaw(Name);
  const types::GeoPoint* p = types::objectValue<types::GeoPoint>(raw);
  if (!p) return fail(unsupportedValueError());
  // The exact origin cannot satisfy Required, while lon 0 with lat 42.6 goes on to the range
  // checks.
  if (p->Lon == 0 && p->Lat == 0) {
    if (Required) return fail(requiredError());
    return ok();
  }
  // Written so that NaN coordinates fail too.
  if (!(p->Lat >= -90 && p->Lat <= 90)) {
    return fail(validation::newError("validation_invalid_latitude", "Latitude must be between -90 and 90 degrees."));
  }
  // Reached only with a valid latitude: lon 500 with lat 91 has already failed with the latitude
  // code. Both ends, -180 and 180, pass.
  if (!(p->Lon >= -180 && p->Lon <= 180)) {
    return fail(
        validation::newError("validation_invalid_longitude", "Longitude must be between -180 and 180 degrees."));
  }
  return ok();
}

Status GeoPointField::ValidateSettings(const Context&, App&, const Collection&) const {
  SettingsErrors errs;
  errs.checkCommon(*this, &Help);
  return errs.result();
}

// LoadSettings must read the same keys, or a setting would not survive a round trip.
Any::Map GeoPointField::SettingsMap() const {
  Any::Map out;
  writeBaseSettings(out);
  out.insert_or_assign("help", Any(Help));
  out.insert_or_assign("required", Any(Required));
  return out;
}

Status GeoPointField::LoadSettings(const Any::Map& object) {
  const SettingsReader in(object);
  QS_TRY(readBaseSettings(in));
  QS_TRY(in.read("help", Help));
  QS_TRY(in.read("required", Required));
  return ok();
}

FieldPtr GeoPointField::Clone() const { return std::make_shared<GeoPointField>(*this); }

}  // namespace qs::core
