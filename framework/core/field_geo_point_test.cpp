/*
 * Checks how input becomes a geo point and which points are accepted. The table cases go through
 * Record::Set and then ValidateValue, so each expected code reflects the conversion and the rules
 * together. The calls after the loop test PrepareValue and ColumnType directly. An empty code
 * means the value is accepted.
 */
#include "framework/core/field_geo_point.h"

#include <gtest/gtest.h>

#include "framework/core/field_test_support.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/geo_point.h"

namespace qs::core {
namespace {

using testing::makeCollection;
using testing::newField;
using testing::outcome;

class GeoPointFieldTest : public testing::NoDBAppTest {};

TEST_F(GeoPointFieldTest, Values) {
  struct Case {
    bool required;
    Any input;
    std::string code;
  };
  // Text that cannot be scanned leaves the record at (0, 0), so "not json" ends as a missing
  // value. The pair -180 and 90 sits on the allowed limits.
  const Case cases[] = {
      {false, Any(R"({"lon":0,"lat":0})"), ""},
      {true, Any(R"({"lon":0,"lat":0})"), "validation_required"},
      {true, Any(), "validation_required"},
      {false, Any(R"({"lon":24.7,"lat":42.6})"), ""},
      {false, Any(R"({"LON":-180,"Lat":90})"), ""},
      {false, Any(R"({"lon":500,"lat":91})"), "validation_invalid_latitude"},
      {false, Any(R"({"lon":181,"lat":10})"), "validation_invalid_longitude"},
      {false, Any(Any::Map{{"lon", Any(1.0)}, {"lat", Any(-91.0)}}), "validation_invalid_latitude"},
      {true, Any("not json"), "validation_required"},
  };
  for (const auto& cs : cases) {
    auto f = newField<GeoPointField>("at");
    f->Required = cs.required;
    auto r = NewRecord(makeCollection({f}));
    r->Set("at", cs.input);
    EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).code, cs.code) << cs.code;
  }
  auto f = newField<GeoPointField>("at");
  auto r = NewRecord(makeCollection({f}));
  EXPECT_FALSE(f->PrepareValue(*r, Any("not json")));
  auto p = f->PrepareValue(*r, Any(R"({"lon":1.5,"lat":2})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(*types::objectValue<types::GeoPoint>(*p), (types::GeoPoint{1.5, 2}));
  // PrepareValue takes the record as const and returns its result, so r still has its initial
  // value here.
  EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).code, "") << "a new record holds (0, 0)";
  EXPECT_EQ(f->ColumnType(*app), R"(JSON DEFAULT '{"lon":0,"lat":0}' NOT NULL)");
}

}  // namespace
}  // namespace qs::core
