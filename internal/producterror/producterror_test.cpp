/*
 * Pins both error bodies byte for byte, so a change in key order, nesting or the escaping of angle
 * brackets, ampersands and quotes fails here.
 */
#include "internal/producterror/producterror.h"

#include <gtest/gtest.h>

namespace tavix::producterror {
namespace {

TEST(ProductError, BodyHasTheFixedShapeAndEscapes) {
  EXPECT_EQ(errorBody("bad-signature", "Signature <mismatch> & \"x\""),
            R"({"error":{"code":"bad-signature","message":"Signature \u003cmismatch\u003e \u0026 \"x\""}})");
  EXPECT_EQ(statusBody(503, "functions-paused", "Functions are paused."),
            R"({"status":503,"message":"Functions are paused.","data":{"code":"functions-paused"}})");
}

}  // namespace
}  // namespace tavix::producterror
