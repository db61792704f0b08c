/*
 * Checks how a point is written, scanned and wrapped in a dynamic value, with exact JSON and error
 * texts. Many scan tests reuse one point across several calls, so an expected coordinate may come
 * from an earlier scan, and reordering the calls changes the results. The last test also covers
 * JSONRaw, as both types supply their own JSON inside a map.
 */
#include "framework/tools/types/geo_point.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "framework/tools/json/json.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/json_raw.h"

namespace qs::types {
namespace {

TEST(GeoPoint, JsonFormKeepsLonFirst) {
  const GeoPoint p{12.5, -7};
  ASSERT_TRUE(p.MarshalJSON());
  EXPECT_EQ(*p.MarshalJSON(), R"({"lon":12.5,"lat":-7})");
  EXPECT_EQ(p.String(), R"({"lon":12.5,"lat":-7})");
  ASSERT_TRUE(p.Value());
  EXPECT_EQ(*p.Value(), R"({"lon":12.5,"lat":-7})");
  EXPECT_EQ(GeoPoint{}.String(), R"({"lon":0,"lat":0})");
  // Very large and very small magnitudes switch to exponent form, with a plus sign for positive
  // exponents and no zero padding.
  EXPECT_EQ((GeoPoint{1e21, 1e-7}.String()), R"({"lon":1e+21,"lat":1e-7})");
}

TEST(GeoPoint, AsMap) {
  const Any::Map m = GeoPoint{12.5, -7}.AsMap();
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("lon"), Any(12.5));
  EXPECT_EQ(m.at("lat"), Any(-7.0));
}

TEST(GeoPoint, NonFiniteCoordinateCannotBeWritten) {
  // NaN sits in the first coordinate here and infinity in the second one below, so both writes
  // inside MarshalJSON are seen to fail.
  const GeoPoint p{std::numeric_limits<double>::quiet_NaN(), 1};
  EXPECT_FALSE(p.Value());
  EXPECT_FALSE((GeoPoint{1, std::numeric_limits<double>::infinity()}.MarshalJSON()));
  EXPECT_EQ(p.String(), "");
}

TEST(GeoPoint, ScanReadsMembersWithoutRegardToCase) {
  GeoPoint p{12.5, -7};
  // Only Lat is named, so Lon keeps 12.5 from the initial point.
  ASSERT_TRUE(p.Scan(R"({"LAT":1})"));
  EXPECT_EQ(p, (GeoPoint{12.5, 1}));

  ASSERT_TRUE(p.Scan(R"({"Lon":3,"other":"x","lat":4})"));
  EXPECT_EQ(p, (GeoPoint{3, 4}));
  ASSERT_TRUE(p.Scan(R"({"lon":1,"LON":2})"));  // the last duplicate wins
  EXPECT_EQ(p.Lon, 2);
  ASSERT_TRUE(p.Scan(R"({"lon":3})"));
  // Lon stays 3 from the line above, and the 4 expected below for Lat dates from the earlier
  // two-member scan.
  ASSERT_TRUE(p.Scan(R"({"lon":null})"));  // null member: unchanged
  ASSERT_TRUE(p.Scan("null"));
  EXPECT_EQ(p, (GeoPoint{3, 4}));
}

TEST(GeoPoint, ScanLeavesPointOnEmptyAndNull) {
  GeoPoint p{12.5, -7};
  EXPECT_TRUE(p.Scan(""));
  EXPECT_TRUE(p.Scan(Any()));
  EXPECT_TRUE(p.Scan(Any("")));
  EXPECT_TRUE(p.Scan(toAny(JSONRaw())));
  EXPECT_EQ(p, (GeoPoint{12.5, -7}));
}

TEST(GeoPoint, ScanOtherKinds) {
  GeoPoint p;
  ASSERT_TRUE(p.Scan(toAny(GeoPoint{5, 6})));
  EXPECT_EQ(p, (GeoPoint{5, 6}));

  // A plain map is written as JSON and decoded again; members are matched by name, so their
  // written order does not matter, and the integer 1 arrives as the double 1.
  ASSERT_TRUE(p.Scan(Any(Any::Map{{"lon", Any(1)}, {"lat", Any(2.5)}})));
  EXPECT_EQ(p, (GeoPoint{1, 2.5}));

  // The raw text names only lat, so Lon keeps the 1 set by the map above.
  ASSERT_TRUE(p.Scan(toAny(JSONRaw(R"({"lat":9})"))));
  EXPECT_EQ(p, (GeoPoint{1, 9}));

  const Any wrapped = toAny(GeoPoint{7, 8});
  // The text form keeps lon first, whereas the plain form is compared as a map, where order plays
  // no part.
  EXPECT_EQ(wrapped.asObject()->toString(), R"({"lon":7,"lat":8})");
  EXPECT_EQ(wrapped.asObject()->toAny(), Any((GeoPoint{7, 8}).AsMap()));
}

TEST(GeoPoint, ScanErrors) {
  struct Case {
    const char* name;
    Any value;
    std::string message;
  };
  // Messages quote the received value in its text form: the text "[1,2]" keeps its comma, while
  // the list of 1 and 2 prints as [1 2]. The NaN map fails while being written, before any
  // decoding, hence its extra "unable to marshalize" part.
  const Case kCases[] = {
      {"array text", Any("[1,2]"),
       "[GeoPoint] unable to scan value [1,2]: json: cannot unmarshal array into value of type GeoPoint"},
      {"text coordinate", Any(R"({"lon":"1"})"),
       R"([GeoPoint] unable to scan value {"lon":"1"}: json: cannot unmarshal string into field GeoPoint.lon of type number)"},
      {"list", Any(Any::List{Any(1), Any(2)}),
       "[GeoPoint] unable to scan value [1 2]: json: cannot unmarshal array into value of type GeoPoint"},
      {"number", Any(5),
       "[GeoPoint] unable to scan value 5: json: cannot unmarshal number into value of type GeoPoint"},
      {"unwritable map", Any(Any::Map{{"lon", Any(std::nan(""))}}),
       "[GeoPoint] unable to scan value map[lon:NaN]: unable to marshalize value for scanning: "
       "json: unsupported value: NaN"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh nonzero point for each case makes a partial or resetting write visible.
    GeoPoint p{12.5, -7};
    const Status s = p.Scan(c.value);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_TRUE(s.error().unwrap().has_value());  // the cause stays reachable
    EXPECT_EQ(p, (GeoPoint{12.5, -7}));
  }

  GeoPoint p{12.5, -7};
  // The valid lon is decoded before lat fails, so an unchanged 12.5 proves that the work was done
  // on a copy.
  const Status bad = p.Scan(R"({"lon":1,"lat":"x"})");  // all or nothing
  ASSERT_FALSE(bad);
  EXPECT_EQ(p, (GeoPoint{12.5, -7}));
  const Status notJson = p.Scan("{");
  ASSERT_FALSE(notJson);
  // Only the prefix is compared, which leaves the parser free to word its own error.
  EXPECT_TRUE(notJson.error().message().starts_with("[GeoPoint] unable to scan value {: "));
}

}  // namespace
}  // namespace qs::types

namespace qs::types {
namespace {

TEST(ValueObjectsInAny, WriteTheirOwnJSON) {
  Any::Map record;
  record.emplace("point", toAny(GeoPoint{12.5, -7}));
  record.emplace("raw", toAny(JSONRaw(R"({"z":1, "a":2})")));
  record.emplace("empty", toAny(JSONRaw()));
  auto text = json::marshal(Any(std::move(record)));
  ASSERT_TRUE(text);
  // The outer keys come out sorted, yet the point keeps lon before lat and the raw text keeps its
  // space after the comma, so neither was re-encoded through a plain map. The empty JSONRaw is
  // written as null.
  EXPECT_EQ(*text, R"({"empty":null,"point":{"lon":12.5,"lat":-7},"raw":{"z":1, "a":2}})");
}

}  // namespace
}  // namespace qs::types
