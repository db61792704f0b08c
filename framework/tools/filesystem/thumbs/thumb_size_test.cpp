/*
 * Checks the size parser, the scaling and cropping plan and the choice of encoding with tables of
 * inputs and expected results, without decoding an image. The plan cases take their size as text,
 * so they pass through ParseThumbSize before planThumb and cover the two together. Each loop adds
 * the input to its failure messages, which tells the rows of a table apart.
 */
#include "framework/tools/filesystem/thumbs/thumb_size.h"

#include <gtest/gtest.h>

namespace qs::filesystem::thumbs {
namespace {

TEST(ThumbSizeTest, ParsesTheSizeForms) {
  struct Case {
    std::string_view text;
    int64_t width;
    int64_t height;
    ThumbMode mode;
  };
  // The rows with a 0 side show that Resize wins over a letter, "007x08" that leading zeros are
  // plain decimal, and "100000x1" that the limit itself is still allowed.
  const Case cases[] = {
      {"100x100", 100, 100, ThumbMode::Fill},  {"100x50t", 100, 50, ThumbMode::FillTop},
      {"100x50b", 100, 50, ThumbMode::FillBottom}, {"10x20f", 10, 20, ThumbMode::Fit},
      {"0x100", 0, 100, ThumbMode::Resize},    {"100x0", 100, 0, ThumbMode::Resize},
      {"100x0f", 100, 0, ThumbMode::Resize},   {"0x7t", 0, 7, ThumbMode::Resize},
      {"007x08", 7, 8, ThumbMode::Fill},       {"100000x1", 100000, 1, ThumbMode::Fill},
  };
  for (const auto& c : cases) {
    auto size = ParseThumbSize(c.text);
    // An assertion rather than an expectation, because the lines below dereference the result.
    ASSERT_TRUE(size) << c.text << ": " << size.error().message();
    EXPECT_EQ(size->Width, c.width) << c.text;
    EXPECT_EQ(size->Height, c.height) << c.text;
    EXPECT_EQ(size->Mode, c.mode) << c.text;
  }
}

TEST(ThumbSizeTest, RefusesMalformedSizes) {
  // Covers a missing side, a sign, a fraction, spaces, a capital X, an unknown or doubled letter,
  // one past the limit and a number too large for 64 bits. All must give the same message.
  for (std::string_view text : {"", "abc", "100x", "x100", "-1x5", "10x10z", "10x10tt", "10X10", " 10x10",
                                "10x10 ", "10x-1", "1.5x2", "10x10x10", "tx10", "100001x1", "99999999999999999999x1"}) {
    auto size = ParseThumbSize(text);
    ASSERT_FALSE(size) << text;
    EXPECT_EQ(size.error().message(), "thumb size must be in WxH, WxHt, WxHb or WxHf format") << text;
  }
  // Zero is judged by value after parsing, so "00x000" counts as 0x0 and a mode letter doesn't
  // change the error.
  for (std::string_view text : {"0x0", "0x0t", "0x0b", "0x0f", "00x000"}) {
    auto size = ParseThumbSize(text);
    ASSERT_FALSE(size) << text;
    EXPECT_EQ(size.error().message(), "thumb width and height cannot be zero at the same time") << text;
  }
}

TEST(ThumbSizeTest, PlansEachMode) {
  struct Case {
    int64_t sw, sh;
    std::string_view size;
    // Filled by position in the table below, so a change to the order of ThumbPlan's fields would
    // silently shift the expected values.
    ThumbPlan want;
  };
  // {Keep, ScaledWidth, ScaledHeight, CropLeft, CropTop, Width, Height}
  const Case cases[] = {
      // One side given: the other follows, rounded halves up, at least 1.
      {400, 300, "100x0", {false, 100, 75, 0, 0, 100, 75}},
      {400, 300, "0x100", {false, 133, 100, 0, 0, 133, 100}},
      {3, 2, "0x1", {false, 2, 1, 0, 0, 2, 1}},  // 1.5 rounds up
      {1000, 1, "10x0", {false, 10, 1, 0, 0, 10, 1}},
      {50, 30, "100x0", {false, 100, 60, 0, 0, 100, 60}},  // enlarges
      // Fit: never enlarged; the binding side meets the box.
      {400, 300, "500x500f", {true, 400, 300, 0, 0, 400, 300}},
      {400, 300, "200x200f", {false, 200, 150, 0, 0, 200, 150}},
      {300, 400, "200x200f", {false, 150, 200, 0, 0, 150, 200}},
      {400, 300, "400x100f", {false, 133, 100, 0, 0, 133, 100}},
      {10000, 1, "100x100f", {false, 100, 1, 0, 0, 100, 1}},
      // Fill: cover the box, crop the overflow around the anchor.
      {200, 400, "100x100", {false, 100, 200, 0, 50, 100, 100}},
      {200, 400, "100x100t", {false, 100, 200, 0, 0, 100, 100}},
      {200, 400, "100x100b", {false, 100, 200, 0, 100, 100, 100}},
      {400, 200, "100x100t", {false, 200, 100, 50, 0, 100, 100}},
      {4000, 3000, "100x100", {false, 133, 100, 16, 0, 100, 100}},
      {100, 100, "100x100", {true, 100, 100, 0, 0, 100, 100}},
      {50, 50, "100x100", {false, 100, 100, 0, 0, 100, 100}},  // enlarges
      {30, 20, "10x10", {false, 15, 10, 2, 0, 10, 10}},
  };
  for (const auto& c : cases) {
    auto size = ParseThumbSize(c.size);
    ASSERT_TRUE(size) << c.size;
    // For 30x20 into 10x10 the height binds, since 30 * 10 is not below 10 * 20. The width becomes
    // (600 + 20) / 40 = 15, and the overflow of 5 gives a left crop of 2.
    const ThumbPlan got = planThumb(c.sw, c.sh, *size);
    // Names the source and the size, since several rows share one of them.
    const std::string label = std::to_string(c.sw) + "x" + std::to_string(c.sh) + " " + std::string(c.size);
    EXPECT_EQ(got.Keep, c.want.Keep) << label;
    EXPECT_EQ(got.ScaledWidth, c.want.ScaledWidth) << label;
    EXPECT_EQ(got.ScaledHeight, c.want.ScaledHeight) << label;
    EXPECT_EQ(got.CropLeft, c.want.CropLeft) << label;
    EXPECT_EQ(got.CropTop, c.want.CropTop) << label;
    EXPECT_EQ(got.Width, c.want.Width) << label;
    EXPECT_EQ(got.Height, c.want.Height) << label;
  }
}

TEST(ThumbSizeTest, EncodingFollowsTheSourceType) {
  struct Case {
    std::string_view source;
    ThumbFormat format;
    std::string_view contentType;
  };
  // The last rows pin the exact comparison: "image/jpg", capitals and an empty type all end as
  // PNG, as does WebP, which has no output format of its own.
  const Case cases[] = {
      {"image/jpeg", ThumbFormat::Jpeg, "image/jpeg"}, {"image/gif", ThumbFormat::Gif, "image/gif"},
      {"image/tiff", ThumbFormat::Tiff, "image/tiff"}, {"image/bmp", ThumbFormat::Bmp, "image/bmp"},
      {"image/png", ThumbFormat::Png, "image/png"},    {"image/webp", ThumbFormat::Png, "image/png"},
      {"image/jpg", ThumbFormat::Png, "image/png"},    {"IMAGE/JPEG", ThumbFormat::Png, "image/png"},
      {"", ThumbFormat::Png, "image/png"},
  };
  for (const auto& c : cases) {
    const ThumbEncoding got = thumbEncodingFor(c.source);
    EXPECT_EQ(got.Format, c.format) << c.source;
    EXPECT_EQ(got.ContentType, c.contentType) << c.source;
  }
}

}  // namespace
}  // namespace qs::filesystem::thumbs
